// The field soak: one handle reading all data at 100 Hz in NDOF, with a placement and calibration
// offsets of its own, for many samples on a simulated board of one field profile (the faults
// `orvane-sim --field NAME` serves, brown-out resets included). Time is the virtual clock's, which
// only the driver's waits move, so a thousand seconds of the board take far less.
//
// Every delivered sample is compared with the registers the chip held when it was read: one that
// differs is a corrupted sample delivered. Some time after each reset the chip must hold the
// handle's configuration again, and it must hold it at the end: a reset after which it did not is
// a configuration lost.
//
//   bench_field --profile pi-i2c|uart-115200 [--samples N] [--quick]
#include "bench/bench_common.hpp"

#include "sim/chip.hpp"
#include "sim/field_profile.hpp"
#include "sim/transport.hpp"
#include "sim/uart_pty.hpp"
#include "src/consistency.hpp"
#include "src/decode.hpp"

#include <orvane/bno055.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

using namespace orvane;

namespace {

constexpr double kRateHz = 100;
// A reader finds a reset within a second and restores the configuration within a few hundred
// milliseconds more (the reconnect's waits); the chip boots in 550 ms here, see below.
constexpr sim::Micros kRestoredWithin{3'000'000};

const std::array<uint8_t, 22> kOffsets = {0x0B, 0x00, 0xF6, 0xFF, 0x14, 0x00, 0x40, 0x01,
                                          0x20, 0xFF, 0x90, 0x00, 0x02, 0x00, 0xFD, 0xFF,
                                          0x01, 0x00, 0xE8, 0x03, 0x60, 0x02};
constexpr uint8_t kPlacementP0 = 0x21;  // not the chip's default P1, so a reset shows

struct Figures {
    long delivered = 0;
    long corrupted = 0;
    long corruptedUnseen = 0;  // of them, before the handle had seen the bus garble
    long missed = 0;
    long resets = 0;
    long configurationLost = 0;
    Diagnostics diag;
    double virtualSeconds = 0;
    double seconds = 0;
};

// Whether the chip holds what the handle set: the mode, the placement, the offsets.
bool holdsConfiguration(sim::Chip& chip) {
    if (chip.effectiveMode() != OpMode::NDOF || chip.peek(0, reg::AXIS_MAP_CONFIG) != kPlacementP0)
        return false;
    for (uint8_t i = 0; i < kOffsets.size(); ++i) {
        if (chip.peek(0, static_cast<uint8_t>(reg::ACC_OFFSET_X_LSB + i)) != kOffsets[i])
            return false;
    }
    return true;
}

bool same(const Vector3& a, const Vector3& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Whether `d` is what the chip's output registers hold now.
bool asHeld(sim::Chip& chip, const BNO055::AllData& d) {
    uint8_t held[detail::kOutputBurstBytes];
    for (uint8_t i = 0; i < sizeof held; ++i)
        held[i] = chip.peek(0, static_cast<uint8_t>(reg::ACC_DATA_X_LSB + i));
    const BNO055::AllData h = detail::decode::allData(held);
    return same(d.accel, h.accel) && same(d.mag, h.mag) && same(d.gyro, h.gyro) &&
           same(d.euler, h.euler) && same(d.linear_accel, h.linear_accel) &&
           same(d.gravity, h.gravity) && d.quat.w == h.quat.w && d.quat.x == h.quat.x &&
           d.quat.y == h.quat.y && d.quat.z == h.quat.z && d.temp == h.temp;
}

Figures soak(const sim::FieldProfile& profile, long samples) {
    sim::VirtualClock clock;
    clock.setRecordWaits(false);
    sim::ScopedDriverClock installed(clock);
    sim::ChipOptions options;
    options.seed = 27;
    options.logTransactions = false;
    // Booted within the reconnect's 600 ms wait: over the serial line each poll of a silent
    // chip costs a real time-out, which the virtual clock does not see.
    options.bootTime = std::chrono::milliseconds(550);
    sim::Chip chip(clock, options);

    // The handle says once that it saw the bus garble; from then on it confirms each frame.
    std::atomic<bool> garblingSeen{false};
    std::unique_ptr<sim::UartPty> pty;
    std::unique_ptr<BNO055> imu;
    if (profile.bus == sim::FieldBus::Serial) {
        pty = std::make_unique<sim::UartPty>(chip);
        pty->setWireLog(false);
        BNO055::UARTConfig config;
        config.port = pty->portPath();
        imu = std::make_unique<BNO055>(config);
    } else {
        imu = std::make_unique<BNO055>(std::make_unique<sim::ChipTransport>(chip));
    }
    imu->setLogger([&garblingSeen](LogLevel level, std::string_view message) {
        if (level == LogLevel::Warning && message == detail::kBusGarblesMessage)
            garblingSeen = true;
    });
    Figures f;
    if (!imu->begin(OpMode::NDOF)) return f;
    imu->setAxisRemap(AxisMapConfig::P0);
    imu->setSensorOffsets(kOffsets);
    imu->setMode(OpMode::NDOF);
    if (!holdsConfiguration(chip)) return f;

    // Faults from here on: bring-up under faults is the tests' business.
    chip.setFailureRate(profile.failureRate);
    chip.setCorruption(profile.corruption, profile.corruptionRate);
    if (pty) {
        sim::LineFaults line = profile.line;
        line.seed = options.seed;
        pty->setLineFaults(line);
    }

    const auto start = std::chrono::steady_clock::now();
    const sim::Micros begun = clock.now();
    const sim::Micros resetEvery{static_cast<int64_t>(profile.resetEverySeconds * 1e6)};
    sim::Micros nextReset = begun + resetEvery;
    std::optional<sim::Micros> lastReset;  // not yet judged
    std::atomic<long> delivered{0};
    // The reader's thread alone touches the figures until it is stopped.
    imu->startAsyncReading(kRateHz, [&](const Timestamped<BNO055::AllData>& t) {
        if (delivered >= samples) return;  // the reader runs on until it is stopped
        f.missed += static_cast<long>(t.missed);
        if (!asHeld(chip, t.data)) {
            ++f.corrupted;
            f.corruptedUnseen += !garblingSeen;
        }
        const sim::Micros now = clock.now();
        if (lastReset && now - *lastReset >= kRestoredWithin) {
            f.configurationLost += !holdsConfiguration(chip);
            lastReset.reset();
        }
        if (resetEvery.count() > 0 && now >= nextReset) {
            chip.resetNow();
            ++f.resets;
            lastReset = now;
            nextReset += resetEvery;
        }
        if (++delivered == samples)
            f.virtualSeconds = std::chrono::duration<double>(now - begun).count();
    });
    while (delivered < samples)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    imu->stopAsyncReading();
    // The last reset is judged by the handle's next access, as a user's would be.
    (void)imu->getMode();
    f.configurationLost += !holdsConfiguration(chip);
    f.delivered = delivered;
    f.diag = imu->getDiagnostics();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options(argc, argv);
    const bool quick = options.flag("--quick");
    const std::string name = options.text("--profile", "pi-i2c");
    const long samples = options.integer("--samples", quick ? 2000 : 100000, 1);
    options.finish();
    const sim::FieldProfile* profile = sim::fieldProfileNamed(name);
    if (!profile) bench::fail(argv[0], "unknown field profile " + name);

    const Figures f = soak(*profile, samples);
    if (f.delivered == 0) bench::fail(argv[0], "bring-up failed");
    std::fprintf(stderr,
                 "%s: %ld samples in %.0f s of the board (%.1f s), corrupted %ld, resets %ld, "
                 "configuration lost %ld, reconnects %u, over-runs retried %u, dropped %u\n",
                 name.c_str(), f.delivered, f.virtualSeconds, f.seconds, f.corrupted, f.resets,
                 f.configurationLost, f.diag.reconnect_attempts, f.diag.overruns_retried,
                 f.diag.inconsistent_frames);
    bench::Json()
        .text("profile", name)
        .number("samples_delivered", static_cast<double>(f.delivered))
        .number("corrupted_delivered", static_cast<double>(f.corrupted))
        .number("corrupted_before_garbling_seen", static_cast<double>(f.corruptedUnseen))
        .number("reconnects", f.diag.reconnect_attempts)
        .number("configuration_lost", static_cast<double>(f.configurationLost))
        .number("overruns_retried", f.diag.overruns_retried)
        .number("dropped_inconsistent", f.diag.inconsistent_frames)
        .number("configurations_restored", f.diag.configurations_restored)
        .number("resets", static_cast<double>(f.resets))
        .number("missed", static_cast<double>(f.missed))
        .number("read_failures", f.diag.read_failures)
        .number("write_failures", f.diag.write_failures)
        .number("board_seconds", f.virtualSeconds)
        .number("seconds", f.seconds)
        .print();
    return 0;
}
