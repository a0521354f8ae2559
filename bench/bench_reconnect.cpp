// Recovery after the chip resets itself: the simulated chip (real clock, its default boot time)
// resets while the handle is running in NDOF; the application keeps reading (the temperature
// register, then an all-data sample). Measured from the first bus operation that fails to the
// first sample read back from a chip that is in NDOF again.
//
// The reference is what the recovery cannot avoid waiting: the pauses between the failed
// attempts and the fixed waits of the reconnect sequence, plus the time the chip is still
// booting when the sequence polls for it.
//
//   bench_reconnect [--repeat N] [--quick]
#include "bench/bench_common.hpp"

#include "sim/chip.hpp"
#include "sim/transport.hpp"

#include <orvane/bno055.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

using namespace orvane;

namespace {

// The waits the driver's recovery is built from, in milliseconds: three failed attempts 5 ms
// apart before it reconnects; the reconnect closes the bus and waits 100, polls for the chip,
// resets it and waits 600, polls again, waits 50, then restores power mode, page, clock, units,
// configuration mode, remap, signs and the operating mode (10, 0, 10, 10, 25, 10, 10, 30).
constexpr double kRetryPausesMs = 3 * 5;
constexpr double kBeforeFirstPollMs = 100;
constexpr double kAfterResetMs = 600;
constexpr double kReconnectFixedMs = 100 + 600 + 50 + (10 + 0 + 10 + 10 + 25 + 10 + 10 + 30);

// The in-process transport, noting when an operation first fails after being armed.
class WatchedTransport final : public Transport {
  public:
    explicit WatchedTransport(sim::Chip& chip) : inner_(chip) {}

    bool open() override { return inner_.open(); }
    void close() override { inner_.close(); }
    bool write8(uint8_t reg, uint8_t value) override { return note(inner_.write8(reg, value)); }
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t len) override {
        return note(inner_.writeLen(reg, data, len));
    }
    bool read8(uint8_t reg, uint8_t& value) override { return note(inner_.read8(reg, value)); }
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t len) override {
        return note(inner_.readLen(reg, buffer, len));
    }

    void arm() { firstFailure_.store(0); }
    int64_t firstFailure() const { return firstFailure_.load(); }

  private:
    bool note(bool ok) {
        int64_t none = 0;
        if (!ok) firstFailure_.compare_exchange_strong(none, bench::nowNs());
        return ok;
    }

    sim::ChipTransport inner_;
    std::atomic<int64_t> firstFailure_{0};
};

// A sample from a fused, running chip: a unit quaternion (a chip just out of reset reads zeros).
bool fused(const BNO055::AllData& d) {
    const double n = std::sqrt(d.quat.w * d.quat.w + d.quat.x * d.quat.x + d.quat.y * d.quat.y +
                               d.quat.z * d.quat.z);
    return std::abs(n - 1.0) < 0.01;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options(argc, argv);
    const bool quick = options.flag("--quick");
    const int repeat = static_cast<int>(options.number("--repeat", quick ? 1 : 5));
    options.finish();
    if (repeat < 1) bench::fail(argv[0], "--repeat must be at least 1");

    sim::SystemClock clock;
    const sim::ChipOptions chipOptions;  // the simulator's defaults, boot time included
    sim::Chip chip(clock, chipOptions);
    auto transport = std::make_unique<WatchedTransport>(chip);
    WatchedTransport& watched = *transport;
    BNO055 imu(std::move(transport));
    imu.setLogger([](LogLevel level, std::string_view message) {
        if (level >= LogLevel::Error) {
            std::fprintf(stderr, "driver: %.*s\n", static_cast<int>(message.size()),
                         message.data());
        }
    });
    if (!imu.begin(OpMode::NDOF)) bench::fail(argv[0], "bring-up failed");

    std::vector<double> recoveryMs;
    for (int i = 0; i < repeat; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto sample = imu.getAllDataNoexcept();
        if (!sample || !fused(*sample)) bench::fail(argv[0], "no fused data before the reset");
        const unsigned reconnectsBefore = imu.getDiagnostics().reconnect_attempts;

        watched.arm();
        chip.resetNow();
        const int64_t limit = bench::nowNs() + 10'000'000'000;
        int64_t restored = 0;
        while (restored == 0) {
            const auto temperature = imu.getTemperatureNoexcept();
            const auto data = imu.getAllDataNoexcept();
            if (temperature && data && fused(*data) && chip.effectiveMode() == OpMode::NDOF) {
                restored = bench::nowNs();
            } else if (bench::nowNs() > limit) {
                bench::fail(argv[0], "data not restored within 10 s");
            }
        }
        if (watched.firstFailure() == 0) bench::fail(argv[0], "the reset caused no failure");
        if (imu.getDiagnostics().reconnect_attempts != reconnectsBefore + 1) {
            bench::fail(argv[0], "recovery took other than one reconnect");
        }
        recoveryMs.push_back(static_cast<double>(restored - watched.firstFailure()) / 1e6);
        std::fprintf(stderr, "reconnect %d: %.1f ms\n", i + 1, recoveryMs.back());
    }

    // The chip resets at the first failure (to within microseconds), so it is still booting
    // for bootTime minus whatever the driver has waited when each poll starts.
    const double bootMs = static_cast<double>(chipOptions.bootTime.count()) / 1000.0;
    const double pollMs = std::max(0.0, bootMs - (kRetryPausesMs + kBeforeFirstPollMs)) +
                          std::max(0.0, bootMs - kAfterResetMs);
    const double referenceMs = kRetryPausesMs + kReconnectFixedMs + pollMs;
    const double measured = bench::median(recoveryMs);

    bench::Json()
        .number("reconnect_ms", measured)
        .number("reference_ms", referenceMs)
        .number("ratio", measured / referenceMs)
        .number("fixed_waits_ms", kReconnectFixedMs)
        .number("retry_pauses_ms", kRetryPausesMs)
        .number("boot_polls_ms", pollMs)
        .number("chip_boot_ms", bootMs)
        .number("min_ms", bench::percentile(recoveryMs, 0))
        .number("max_ms", bench::percentile(recoveryMs, 100))
        .number("repeat", repeat)
        .print();
    return 0;
}
