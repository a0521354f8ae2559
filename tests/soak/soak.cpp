// The soak: many all-data frames through the in-process transport with injected faults and
// concurrent configuration calls, then many reconnects over the serial pty. Nothing may tear,
// and resident memory and open descriptors must stay flat from the first tenth to the end.
//
//   orvane_soak [--frames N] [--reconnects N] [--out FILE]
#include "harness/json.hpp"
#include "harness/options.hpp"
#include "sim/chip.hpp"
#include "sim/transport.hpp"
#include "sim/uart_pty.hpp"
#include "sim/virtual_clock.hpp"

#include <orvane/bno055.hpp>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

using namespace orvane;

namespace {

constexpr char kUsage[] = "usage: orvane_soak [--frames N] [--reconnects N] [--out FILE]";

struct Usage {
    long rssKiB = 0;
    long fds = 0;
};

Usage usage() {
    Usage u;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            u.fds += e->d_name[0] != '.';
        ::closedir(d);
    }
    return u;
}

bool matches(const BNO055::AllData& d, const sim::Sample& s) {
    return d.accel.x == s.acc[0] * 0.01f && d.accel.z == s.acc[2] * 0.01f &&
           d.quat.w == s.qua[0] / 16384.0f && d.quat.z == s.qua[3] / 16384.0f &&
           d.gravity.y == s.grv[1] * 0.01f && d.temp == s.temp;
}

// Whether `d` is sample k as the chip presents it with either placement the soak switches
// between (P1, the chip's own, and the remap of P0 with P1's signs).
bool matchesSample(const BNO055::AllData& d, uint64_t k) {
    for (uint8_t map : {0x24, 0x21}) {
        if (matches(d, sim::motionSample(k, sim::Motion::Turning, {0x00, map, 0x00}))) return true;
    }
    return false;
}

struct Result {
    long count = 0;
    long torn = 0;
    long retried = 0;  // reconnects that came back only on a later access
    Usage atTenth, atEnd;
    double seconds = 0;
};

// All-data frames back to back, 1 % of transactions failing, configuration changing beside.
Result soakFrames(long frames) {
    sim::VirtualClock clock;
    clock.setRecordWaits(false);
    sim::ScopedDriverClock installed(clock);
    sim::ChipOptions options;
    options.seed = 7;
    options.logTransactions = false;  // memory must show the driver, not the simulator's log
    sim::Chip chip(clock, options);
    BNO055 imu(std::make_unique<sim::ChipTransport>(chip));
    imu.setLogger([](LogLevel, std::string_view) {});
    if (!imu.begin(OpMode::NDOF)) return {};
    chip.setFailureRate(0.01);

    Result r;
    std::mutex mutex;
    std::atomic<long> delivered{0};
    std::atomic<long> torn{0};
    uint64_t lastSample = chip.currentSampleIndex();  // only the reader's thread uses it
    const auto start = std::chrono::steady_clock::now();
    imu.startAsyncReading(0.0, [&](const BNO055::AllData& d) {
        // The frame must be one whole sample the chip showed since the previous frame's
        // (configuration windows hold the motion still, so it may be the same one).
        const uint64_t shown = chip.currentSampleIndex();
        bool ok = false;
        for (uint64_t k = shown + 1; !ok && k > lastSample; --k) {
            if (matchesSample(d, k - 1)) {
                ok = true;
                lastSample = k - 1;
            }
        }
        torn += !ok;
        const long n = ++delivered;
        if (n == frames / 10) {
            std::lock_guard<std::mutex> lock(mutex);
            r.atTenth = usage();
        }
    });
    std::thread reconfigure([&] {
        for (int i = 0; delivered < frames; ++i) {
            imu.setAxisRemap(i % 2 ? AxisMapConfig::P0 : AxisMapConfig::P1);
            std::array<uint8_t, 22> offsets;
            imu.getSensorOffsets(offsets);
            imu.setMode(OpMode::NDOF);
            (void)imu.getDiagnostics();
        }
    });
    while (delivered < frames)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reconfigure.join();
    imu.stopAsyncReading();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.count = delivered;
    r.torn = torn;
    std::lock_guard<std::mutex> lock(mutex);
    r.atEnd = usage();
    return r;
}

// Reconnects over the serial pty: three failed reads, then the full restore sequence.
constexpr int kLooksPerReconnect = 5;
Result soakReconnects(long reconnects) {
    sim::VirtualClock clock;
    clock.setRecordWaits(false);
    sim::ScopedDriverClock installed(clock);
    sim::ChipOptions options;
    // Booted within the reconnect's 600 ms wait: a booting chip is silent, and each of its
    // polls would cost a real serial time-out, ten thousand times over.
    options.bootTime = std::chrono::milliseconds(550);
    options.logTransactions = false;
    sim::Chip chip(clock, options);
    sim::UartPty pty(chip);
    pty.setWireLog(false);
    BNO055::UARTConfig config;
    config.port = pty.portPath();
    // The pty answers in well under a millisecond; the wait only matters on a busy machine,
    // where the simulator thread may not run for tens of milliseconds.
    config.timeout = 0.5;
    BNO055 imu(config);
    imu.setLogger([](LogLevel, std::string_view) {});
    Result r;
    if (!imu.begin(OpMode::NDOF)) return r;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < reconnects; ++i) {
        chip.failNext(3);
        // A busy machine can hold the simulator's answer past the serial time-out, which
        // fails that reconnect; the next accesses restore the chip, as they would for a user.
        // A chip that is still not back after them is a failure.
        bool ok = false;
        int looks = 0;
        while (!ok && looks++ < kLooksPerReconnect) {
            try {
                ok = imu.getMode() == OpMode::NDOF;
            } catch (const IMUError&) {
            }
        }
        r.retried += ok && looks > 1;
        r.torn += !ok;  // here: a reconnect that did not bring the chip back
        if (i == reconnects / 10) r.atTenth = usage();
    }
    r.count = imu.getDiagnostics().reconnect_attempts;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.atEnd = usage();
    return r;
}

bool flat(const Result& r, const char* what, long allowedFailures = 0) {
    // A little slack for allocator behaviour; a leak per frame or per reconnect shows far more.
    // AddressSanitizer keeps freed memory in quarantine, so there resident memory says nothing.
#if defined(__SANITIZE_ADDRESS__)
    const bool memoryFlat = true;
#else
    const bool memoryFlat = r.atEnd.rssKiB <= r.atTenth.rssKiB + 2048;
#endif
    const bool fdsFlat = r.atEnd.fds <= r.atTenth.fds;
    std::printf(
        "%-10s %9ld in %6.1f s  failures %ld  retried %ld  RSS %ld -> %ld KiB  fds %ld -> %ld  "
        "%s\n",
        what, r.count, r.seconds, r.torn, r.retried, r.atTenth.rssKiB, r.atEnd.rssKiB,
        r.atTenth.fds, r.atEnd.fds,
        memoryFlat && fdsFlat && r.torn <= allowedFailures ? "ok" : "FAILED");
    return memoryFlat && fdsFlat && r.torn <= allowedFailures;
}

// The figures of one half of the soak, as build/soak.json has them.
harness::Json figures(const Result& r, const char* failuresKey) {
    return harness::Json()
        .number("count", static_cast<double>(r.count))
        .number(failuresKey, static_cast<double>(r.torn))
        .number("retried", static_cast<double>(r.retried))
        .number("seconds", r.seconds)
        .number("rss_kib_at_tenth", static_cast<double>(r.atTenth.rssKiB))
        .number("rss_kib_at_end", static_cast<double>(r.atEnd.rssKiB))
        .number("fds_at_tenth", static_cast<double>(r.atTenth.fds))
        .number("fds_at_end", static_cast<double>(r.atEnd.fds));
}

}  // namespace

int main(int argc, char** argv) {
    harness::Options options(argc, argv, kUsage);
    const long frames = options.integer("--frames", 1000000, 1);
    const long reconnects = options.integer("--reconnects", 10000, 1);
    const std::string out = options.text("--out", "build/soak.json");
    options.finish();

    const Result f = soakFrames(frames);
    const bool framesOk = flat(f, "frames") && f.count >= frames;
    const Result c = soakReconnects(reconnects);
    // A reconnect may miss an answer on a busy machine; the chip
    // must then come back on a later access (counted as retried). Allowed up to 1 %: a chip
    // not back after every look.
    const bool reconnectsOk =
        flat(c, "reconnects", reconnects / 100) && c.count >= reconnects - reconnects / 100;

    const bool saved = harness::Json()
                           .object("frames", figures(f, "torn"))
                           .object("reconnects", figures(c, "failed"))
                           .save(out);
    if (!saved) std::fprintf(stderr, "%s: could not write %s\n", argv[0], out.c_str());
    std::printf("%d passed, %d failed\n", framesOk + reconnectsOk, !framesOk + !reconnectsOk);
    return framesOk && reconnectsOk && saved ? 0 : 1;
}
