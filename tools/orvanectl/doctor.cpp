// doctor: the device node, the chip, the consistency of its answers and the bus's health.
#include "tools/orvanectl/doctor.hpp"

#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/device.hpp"
#include "tools/orvanectl/output.hpp"
#include "tools/orvanectl/terminal.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace orvanectl {

namespace {

using orvane::BNO055;

// Each check reads for a while, so that a bus that garbles one read in a hundred shows.
constexpr int kConsistencyReads = 50;  // at least, over kConsistencyTime at least
constexpr auto kConsistencyTime = std::chrono::seconds(1);
constexpr int kBurstReads = 100;  // at least, over kBurstTime at least
constexpr auto kBurstTime = std::chrono::seconds(2);
constexpr const char* kSelfTestFailed = "self-test failed: ";  // begin()'s message

// Calls `read` at least `count` times and for at least `time`.
template <class Read>
void readFor(int count, std::chrono::steady_clock::duration time, Read read) {
    const auto end = std::chrono::steady_clock::now() + time;
    for (int i = 0; i < count || std::chrono::steady_clock::now() < end; ++i)
        read();
}

// The public API has no raw CHIP_ID read, so consistency is judged on OPR_MODE: bring-up wrote
// it and nothing changes it afterwards, so every read must return the same byte. Temperature
// drifts on real hardware and the calibration levels rise, so neither would do.
CheckResult checkConsistency(BNO055& imu, const BusSettings& o) {
    std::vector<uint8_t> values;
    int failed = 0;
    readFor(kConsistencyReads, kConsistencyTime, [&] {
        try {
            values.push_back(static_cast<uint8_t>(imu.getMode()));
        } catch (const orvane::IMUError&) {
            ++failed;
        }
    });
    return judgeConsistency(values, failed, o.mode, o.serial());
}

// A frame the library dropped as inconsistent is no failed read: it is counted apart.
CheckResult checkDiagnostics(BNO055& imu, const BusSettings& o) {
    const uint32_t droppedBefore = imu.getDiagnostics().inconsistent_frames;
    int reads = 0, empty = 0;
    readFor(kBurstReads, kBurstTime, [&] {
        ++reads;
        if (!imu.getAllDataNoexcept()) ++empty;
    });
    const orvane::Diagnostics d = imu.getDiagnostics();
    const int failed = empty - static_cast<int>(d.inconsistent_frames - droppedBefore);
    return judgeDiagnostics(reads, failed, d, o.serial());
}

// Whether a BNO055 answers at the other of the chip's two addresses (or at either, for an
// address that is neither), as "; ..." to append to the chip check's finding.
std::string otherAddresses(const BusSettings& o) {
    std::string tried;
    for (const uint8_t address : {orvane::kDefaultI2cAddress, orvane::kAlternateI2cAddress}) {
        if (address == o.address) continue;
        BusSettings other = o;
        other.address = address;
        BNO055 imu = makeDevice(other);
        if (imu.probe() == orvane::kChipId)
            return format("; a BNO055 answers at 0x%02X: use --address 0x%02X", address, address);
        tried += (tried.empty() ? "" : " or ") + format("0x%02X", address);
    }
    return "; nothing answers at " + tried + " either";
}

}  // namespace

std::string Report::add(Verdict v, const char* check, const std::string& detail) {
    static constexpr const char* kTags[] = {"OK", "WARN", "FAIL", "SKIP"};
    if (v == Verdict::Warn || v == Verdict::Fail) {
        if (!problems_.empty()) problems_ += ", ";
        problems_ += check;
    }
    return format("%-4s  %s: %s", kTags[static_cast<int>(v)], check, detail.c_str());
}

std::string Report::verdictLine() const {
    if (problems_.empty()) return "verdict: healthy";
    return "verdict: problems found (" + problems_ + ")";
}

int Report::exitStatus() const {
    return problems_.empty() ? kExitOk : kExitFailed;
}

// Bytes garbled on I2C are the classic sign of a bus controller that mishandles the chip's clock
// stretching; the settings are the Raspberry Pi's, where it is widely reported.
std::string corruptionAdvice(bool serial) {
    if (serial) {
        return "bytes are corrupted on the way; over I2C this is the classic sign of clock "
               "stretching mishandled by the bus master, over serial check wiring, ground, "
               "cable length and the baud rate";
    }
    return "bytes are corrupted on the bus, the classic sign of an I2C controller that "
           "mishandles the chip's clock stretching (the Raspberry Pi's does); on that board, "
           "either lower the bus clock: dtparam=i2c_arm_baudrate=10000 in "
           "/boot/firmware/config.txt (/boot/config.txt before Bookworm), then reboot; or move "
           "the chip to a software I2C bus that waits for stretching: "
           "dtoverlay=i2c-gpio,bus=3,i2c_gpio_sda=23,i2c_gpio_scl=24 there (SDA to GPIO 23, pin "
           "16; SCL to GPIO 24, pin 18), reboot and use --i2c /dev/i2c-3; or use the chip's "
           "serial interface (PS1 high, PS0 low; --uart /dev/serial0)";
}

// Any difference between the reads is a corrupted transfer.
CheckResult judgeConsistency(const std::vector<uint8_t>& values, int failed, orvane::OpMode set,
                             bool serial) {
    const int reads = static_cast<int>(values.size()) + failed;
    // The value most reads agree on; the rest differ from it.
    uint8_t common = 0;
    int commonCount = 0;
    for (uint8_t candidate : values) {
        int n = 0;
        for (uint8_t v : values)
            n += v == candidate;
        if (n > commonCount) {
            common = candidate;
            commonCount = n;
        }
    }
    const int differing = static_cast<int>(values.size()) - commonCount;
    if (differing > 0) {
        return {Verdict::Fail, format("mode register read %d times: %d answers differed from "
                                      "0x%02X; %s",
                                      reads, differing, common, corruptionAdvice(serial).c_str())};
    }
    if (failed > 0)
        return {Verdict::Fail, format("%d of %d reads of the mode register failed", failed, reads)};
    const std::string name = modeText(set);
    if (common != static_cast<uint8_t>(set)) {
        return {Verdict::Warn,
                format("mode register read %d times, always 0x%02X, but %s (0x%02X) was set", reads,
                       common, name.c_str(), static_cast<unsigned>(set))};
    }
    return {Verdict::Ok,
            format("mode register read %d times, always 0x%02X (%s)", reads, common, name.c_str())};
}

CheckResult judgeDiagnostics(int reads, int failed, const orvane::Diagnostics& d, bool serial) {
    const std::string counters = format(
        "%d full reads, %d failed; counters: %u read failures, %u write failures, %u "
        "reconnects, %u frames dropped as inconsistent",
        reads, failed, d.read_failures, d.write_failures, d.reconnect_attempts,
        d.inconsistent_frames);
    if (d.inconsistent_frames > 0)
        return {Verdict::Fail, counters + "; " + corruptionAdvice(serial)};
    const std::string advice = serial ? "; check wiring, ground, power and cable length"
                                      : "; check wiring, pull-ups, power and cable length";
    if (failed > 0 || d.reconnect_attempts > 0) return {Verdict::Fail, counters + advice};
    if (d.read_failures > 0 || d.write_failures > 0)
        return {Verdict::Warn, counters + " (retried successfully)" + advice};
    return {Verdict::Ok, counters};
}

int runDoctor(const BusSettings& o) {
    Report report;
    auto show = [&report](Verdict v, const char* check, const std::string& detail) {
        std::printf("%s\n", report.add(v, check, detail).c_str());
        std::fflush(stdout);
    };
    auto showResult = [&show](const char* check, const CheckResult& r) {
        show(r.verdict, check, r.detail);
    };

    bool usable = true;
    if (std::optional<std::string> problem = deviceNodeProblem(o)) {
        show(Verdict::Fail, "device", *problem);
        usable = false;
    } else {
        show(Verdict::Ok, "device", o.device() + " is readable and writable");
    }

    // What the bring-up found wrong, by name: the last error the driver logged during it.
    std::string bringUpError;
    std::optional<BNO055> imu;
    if (usable) {
        imu.emplace(makeDevice(o, [&bringUpError](orvane::LogLevel level, std::string_view m) {
            if (level == orvane::LogLevel::Error) bringUpError = m;
        }));
        const std::optional<uint8_t> id = imu->probe();
        if (id != orvane::kChipId) {
            show(Verdict::Fail, "chip",
                 chipNotFoundMessage(o, id) + (o.serial() ? "" : otherAddresses(o)));
            usable = false;
        } else if (beginShowingWait(*imu, o)) {
            show(Verdict::Ok, "chip",
                 "BNO055 answered (CHIP_ID 0xA0) and came up in " + modeText(o.mode));
        } else if (bringUpError.rfind(kSelfTestFailed, 0) == 0) {
            // Configured all the same: the other checks still tell about the bus.
            show(Verdict::Fail, "chip",
                 "BNO055 answered (CHIP_ID 0xA0) and came up in " + modeText(o.mode) + ", but " +
                     bringUpError + "; a part failing again after a power cycle is damaged (a " +
                     "magnetometer may also be near a strong magnet)");
        } else if (!bringUpError.empty()) {
            show(Verdict::Fail, "chip",
                 "BNO055 answered (CHIP_ID 0xA0), but its bring-up failed: " + bringUpError);
            usable = false;
        } else {
            show(Verdict::Fail, "chip", chipNotFoundMessage(o));
            usable = false;
        }
    } else {
        show(Verdict::Skip, "chip", "needs the device");
    }

    if (usable) {
        showResult("consistency", checkConsistency(*imu, o));
        showResult("diagnostics", checkDiagnostics(*imu, o));
    } else {
        show(Verdict::Skip, "consistency", "needs the chip");
        show(Verdict::Skip, "diagnostics", "needs the chip");
    }

    std::printf("%s\n", report.verdictLine().c_str());
    return report.exitStatus();
}

}  // namespace orvanectl
