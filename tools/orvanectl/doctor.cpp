// doctor: the device node, the chip, the consistency of its answers and the bus's health.
#include "tools/orvanectl/doctor.hpp"

#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/device.hpp"
#include "tools/orvanectl/output.hpp"
#include "tools/orvanectl/terminal.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace orvanectl {

namespace {

using orvane::BNO055;

constexpr int kConsistencyReads = 50;
constexpr int kBurstReads = 100;
constexpr const char* kSelfTestFailed = "self-test failed: ";  // begin()'s message

// The public API has no raw CHIP_ID read, so consistency is judged on OPR_MODE: bring-up wrote
// it and nothing changes it afterwards, so every read must return the same byte. Temperature
// drifts on real hardware and the calibration levels rise, so neither would do.
CheckResult checkConsistency(BNO055& imu, const Options& o) {
    std::vector<uint8_t> values;
    int failed = 0;
    for (int i = 0; i < kConsistencyReads; ++i) {
        try {
            values.push_back(static_cast<uint8_t>(imu.getMode()));
        } catch (const orvane::IMUError&) {
            ++failed;
        }
    }
    return judgeConsistency(values, failed, o.mode, o.serial());
}

CheckResult checkDiagnostics(BNO055& imu, const Options& o) {
    int failed = 0;
    for (int i = 0; i < kBurstReads; ++i)
        if (!imu.getAllDataNoexcept()) ++failed;
    return judgeDiagnostics(kBurstReads, failed, imu.getDiagnostics(), o.serial());
}

// Whether a BNO055 answers at the other of the chip's two addresses (or at either, for an
// address that is neither), as "; ..." to append to the chip check's finding.
std::string otherAddresses(const Options& o) {
    std::string tried;
    for (const uint8_t address : {uint8_t{0x28}, uint8_t{0x29}}) {
        if (address == o.address) continue;
        Options other = o;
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

// Any difference between the reads is a corrupted transfer; the typical cause on I2C is a bus
// master that mishandles the chip's clock stretching (the Raspberry Pi's hardware I2C does),
// which flips the first bit clocked out, bit 7.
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
        const char* advice =
            serial ? "bytes are corrupted on the way; over I2C this is the classic sign of clock "
                     "stretching mishandled by the bus master, over serial check wiring, ground, "
                     "cable length and the baud rate"
                   : "inconsistent answers usually mean a bus that mishandles clock stretching: "
                     "lower the I2C bus speed (e.g. dtparam=i2c_arm_baudrate=10000), use the "
                     "software I2C overlay (i2c-gpio), or use the chip's serial interface";
        return {Verdict::Fail, format("mode register read %d times: %d answers differed from "
                                      "0x%02X; %s",
                                      reads, differing, common, advice)};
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
        "reconnects",
        reads, failed, d.read_failures, d.write_failures, d.reconnect_attempts);
    const std::string advice = serial ? "; check wiring, ground, power and cable length"
                                      : "; check wiring, pull-ups, power and cable length";
    if (failed > 0 || d.reconnect_attempts > 0) return {Verdict::Fail, counters + advice};
    if (d.read_failures > 0 || d.write_failures > 0)
        return {Verdict::Warn, counters + " (retried successfully)" + advice};
    return {Verdict::Ok, counters};
}

int runDoctor(const Options& o) {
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
