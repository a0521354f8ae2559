// The soak: many all-data frames through the in-process transport with injected faults and
// concurrent configuration calls, then many reconnects over the serial pty, then frames over a
// serial line that over-runs 1 % of requests. Nothing may tear, and resident memory and open
// descriptors must stay flat from the first tenth to the end. Then, per mode, bursts garbled as
// on a bus that mishandles clock stretching, each delivered frame compared with what the chip
// held.
//
//   orvane_soak [--frames N] [--reconnects N] [--overrun-frames N] [--garbled N] [--out FILE]
#include "harness/json.hpp"
#include "harness/options.hpp"
#include "sim/chip.hpp"
#include "sim/transport.hpp"
#include "sim/uart_pty.hpp"
#include "sim/virtual_clock.hpp"
#include "src/consistency.hpp"
#include "src/decode.hpp"

#include <orvane/bno055.hpp>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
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

constexpr char kUsage[] =
    "usage: orvane_soak [--frames N] [--reconnects N] [--overrun-frames N] [--garbled N] "
    "[--out FILE]";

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

// Over-runs on the serial line: the reader at the chip's 100 Hz, in rounds of `kRound` samples,
// and between rounds a change of placement and mode, each checked on the chip. Time is the
// virtual clock's, which only the reader moves while it runs: cycle c of a round reads at
// `c` periods after its start (plus any over-run pauses, well short of a period), so every
// sample a round delivers must carry the count of the cycles before it that delivered nothing.
struct OverRunResult {
    long delivered = 0;
    long missed = 0;       // the readers' own count of cycles that delivered nothing
    long unaccounted = 0;  // samples whose cycle disagrees with the reader's count
    long torn = 0;         // frames that are no whole sample of the chip
    long lostConfiguration = 0;
    Diagnostics diag;
    double seconds = 0;
};

constexpr long kRound = 1000;
constexpr detail::Micros kPeriod{10000};

OverRunResult soakOverRuns(long frames) {
    sim::VirtualClock clock;
    clock.setRecordWaits(false);
    sim::ScopedDriverClock installed(clock);
    sim::ChipOptions options;
    options.bootTime = std::chrono::milliseconds(550);  // see soakReconnects
    options.logTransactions = false;
    sim::Chip chip(clock, options);
    sim::UartPty pty(chip);
    pty.setWireLog(false);
    sim::LineFaults faults;
    faults.overRunRate = 0.01;
    faults.seed = 27;
    pty.setLineFaults(faults);  // bring-up included
    BNO055::UARTConfig config;
    config.port = pty.portPath();
    config.timeout = 0.5;  // see soakReconnects
    BNO055 imu(config);
    imu.setLogger([](LogLevel, std::string_view) {});
    OverRunResult r;
    if (!imu.begin(OpMode::NDOF)) return r;

    const auto start = std::chrono::steady_clock::now();
    uint64_t lastSample = chip.currentSampleIndex();
    for (long round = 0; r.delivered < frames; ++round) {
        std::atomic<long> delivered{0};
        long cycle = 0;  // the reader's count of its cycles, from its sequence and missed
        const detail::Micros roundStart = clock.now();
        imu.startAsyncReading(100.0, [&](const Timestamped<BNO055::AllData>& t) {
            cycle += static_cast<long>(t.missed);
            r.missed += t.missed;
            const long at =
                static_cast<long>((t.timestamp_ns / 1000 - roundStart.count()) / kPeriod.count());
            r.unaccounted += at != cycle;
            ++cycle;
            const uint64_t shown = chip.currentSampleIndex();
            bool whole = false;
            for (uint64_t k = shown + 1; !whole && k > lastSample; --k) {
                if (matchesSample(t.data, k - 1)) {
                    whole = true;
                    lastSample = k - 1;
                }
            }
            r.torn += !whole;
            ++delivered;
        });
        while (delivered < kRound)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        imu.stopAsyncReading();
        r.delivered += delivered;

        // The chip holds what the handle was told, over-runs or not.
        const bool remapped = round % 2 == 0;
        imu.setAxisRemap(remapped ? AxisMapConfig::P0 : AxisMapConfig::P1);
        imu.setMode(OpMode::NDOF);
        const bool held = chip.peek(0, reg::AXIS_MAP_CONFIG) == (remapped ? 0x21 : 0x24) &&
                          chip.effectiveMode() == OpMode::NDOF;
        r.lostConfiguration += !held;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.diag = imu.getDiagnostics();
    return r;
}

bool overRunsOk(const OverRunResult& r, long frames) {
    // 1 % of some two requests per frame: a run that retried none did not exercise anything.
    const bool ok = r.delivered >= frames && r.diag.reconnect_attempts == 0 &&
                    r.lostConfiguration == 0 && r.unaccounted == 0 && r.torn == 0 &&
                    r.diag.overruns_retried >= static_cast<uint32_t>(frames / 200);
    std::printf(
        "%-10s %9ld in %6.1f s  missed %ld  unaccounted %ld  torn %ld  over-runs retried %u  "
        "reconnects %u  configuration lost %ld  %s\n",
        "over-runs", r.delivered, r.seconds, r.missed, r.unaccounted, r.torn,
        r.diag.overruns_retried, r.diag.reconnect_attempts, r.lostConfiguration,
        ok ? "ok" : "FAILED");
    return ok;
}

// Bursts garbled on the bus, in one mode.
struct Garbled {
    long bursts = 0;           // frames asked for
    long garbled = 0;          // reads the simulator garbled, re-reads included
    long delivered = 0;        // frames delivered
    long corrupted = 0;        // of them, differing from what the chip held
    long unchecked = 0;        // of those, differing in the gyroscope or magnetometer only
    long beyond = 0;           // of those, wrong in a fused output by more than the checks resolve
    long unseen = 0;           // of those, delivered before the handle had seen the bus garble
    double accelError = 0;     // m/s², the largest error in acceleration, linear or gravity
    double angleError = 0;     // degrees, the largest error in orientation (quaternion or Euler)
    int temperatureError = 0;  // °C, the largest
    long dropped = 0;          // frames dropped as inconsistent
};

// What `d` got wrong against the 45 register bytes `b` the chip held.
struct Difference {
    bool any = false;
    bool outsideGyroMag = false;
    double accelError = 0;  // m/s²
    double angleError = 0;  // degrees
    int temperatureError = 0;
};

Difference difference(const BNO055::AllData& d, const uint8_t* b) {
    const BNO055::AllData h = detail::decode::allData(b);
    constexpr double kDegree = 3.14159265358979323846 / 180.0;
    Difference out;
    // The largest component error of `v` against `held`.
    auto vec = [&](const Vector3& v, const Vector3& held, bool fused) {
        const float want[3] = {held.x, held.y, held.z};
        const float got[3] = {v.x, v.y, v.z};
        double worst = 0;
        for (int i = 0; i < 3; ++i) {
            if (got[i] == want[i]) continue;
            out.any = true;
            out.outsideGyroMag = out.outsideGyroMag || fused;
            worst = std::max<double>(worst, std::fabs(got[i] - want[i]));
        }
        return worst;
    };
    out.accelError =
        std::max({vec(d.accel, h.accel, true), vec(d.linear_accel, h.linear_accel, true),
                  vec(d.gravity, h.gravity, true)});
    vec(d.mag, h.mag, false);
    vec(d.gyro, h.gyro, false);
    double euler = vec(d.euler, h.euler, true) / kDegree;
    euler = std::fabs(std::remainder(euler, 360.0));
    const double held[4] = {h.quat.w, h.quat.x, h.quat.y, h.quat.z};
    const double got[4] = {d.quat.w, d.quat.x, d.quat.y, d.quat.z};
    double dot = 0, gotNorm = 0, heldNorm = 0;
    for (int i = 0; i < 4; ++i) {
        dot += held[i] * got[i];
        gotNorm += got[i] * got[i];
        heldNorm += held[i] * held[i];
        if (got[i] != held[i]) out.any = out.outsideGyroMag = true;
    }
    const double cosine = std::fabs(dot) / std::sqrt(gotNorm * heldNorm);
    const double rotation = 2.0 * std::acos(std::min(cosine, 1.0)) / kDegree;
    out.angleError = std::max(euler, out.any ? rotation : 0.0);
    out.temperatureError = std::abs(d.temp - h.temp);
    if (out.temperatureError) out.any = out.outsideGyroMag = true;
    return out;
}

// What the checks resolve in the fusion modes: 1 m/s² of acceleration (the sum), 0.5° of
// orientation (Euler against quaternion), 3 °C of temperature (the step).
bool beyondTheChecks(const Difference& diff) {
    constexpr double kRounding = 0.005;  // float decoding of the register values
    return diff.accelError > 1.0 + kRounding || diff.angleError > 0.5 + kRounding ||
           diff.temperatureError > 3;
}

// `bursts` all-data reads 10 ms apart in `mode`, the simulator garbling reads as `pattern` at
// `rate`. The clock stands still during each read, so the chip's registers afterwards are
// what it held.
Garbled soakGarbled(OpMode mode, sim::Corruption pattern, double rate, long bursts) {
    sim::VirtualClock clock;
    clock.setRecordWaits(false);
    sim::ScopedDriverClock installed(clock);
    sim::ChipOptions options;
    options.seed = 11;
    options.logTransactions = false;
    sim::Chip chip(clock, options);
    BNO055 imu(std::make_unique<sim::ChipTransport>(chip));
    // The handle says once that it has seen the bus garble; from then on it confirms each frame.
    bool seen = false;
    imu.setLogger([&seen](LogLevel level, std::string_view text) {
        seen = seen || (level == LogLevel::Warning && text == detail::kBusGarblesMessage);
    });
    Garbled g;
    if (!imu.begin(mode)) return g;
    chip.setCorruption(pattern, rate);
    for (long i = 0; i < bursts; ++i) {
        clock.advance(std::chrono::milliseconds(10));
        const std::optional<BNO055::AllData> d = imu.getAllDataNoexcept();
        ++g.bursts;
        if (!d) continue;
        ++g.delivered;
        uint8_t held[45];
        for (uint8_t r = 0; r < 45; ++r)
            held[r] = chip.peek(0, static_cast<uint8_t>(reg::ACC_DATA_X_LSB + r));
        const Difference diff = difference(*d, held);
        if (!diff.any) continue;
        ++g.corrupted;
        g.unseen += !seen;
        g.unchecked += !diff.outsideGyroMag;
        g.beyond += beyondTheChecks(diff);
        g.accelError = std::max(g.accelError, diff.accelError);
        g.angleError = std::max(g.angleError, diff.angleError);
        g.temperatureError = std::max(g.temperatureError, diff.temperatureError);
    }
    g.garbled = static_cast<long>(chip.corruptedReads());
    g.dropped = imu.getDiagnostics().inconsistent_frames;
    return g;
}

double shareCaught(const Garbled& g) {
    return g.garbled > 0 ? 1.0 - static_cast<double>(g.corrupted) / g.garbled : 1.0;
}

harness::Json figures(const Garbled& g) {
    return harness::Json()
        .number("bursts", static_cast<double>(g.bursts))
        .number("garbled_reads", static_cast<double>(g.garbled))
        .number("delivered", static_cast<double>(g.delivered))
        .number("dropped_inconsistent", static_cast<double>(g.dropped))
        .number("corrupted_delivered", static_cast<double>(g.corrupted))
        .number("corrupted_gyro_mag_only", static_cast<double>(g.unchecked))
        .number("corrupted_beyond_checks", static_cast<double>(g.beyond))
        .number("corrupted_before_garbling_seen", static_cast<double>(g.unseen))
        .number("largest_acceleration_error_ms2", g.accelError)
        .number("largest_orientation_error_deg", g.angleError)
        .number("largest_temperature_error_c", g.temperatureError)
        .number("share_caught", shareCaught(g));
}

// Every sensing mode under the Pi mix and under single random byte changes, each at 1 % of
// reads: how many garbled frames were delivered, how wrong, and the share caught. In the fusion
// modes under the Pi mix no garbled frame may be delivered once the handle has seen the bus
// garble: a frame is then delivered only when two reads agree. Before that, a clean bus's single
// read lets through what the relations cannot see, until the first garble they do see.
bool soakGarbledModes(long bursts, harness::Json& out) {
    bool ok = true;
    std::printf("garbled    %ld bursts per mode and pattern, 1 %% of reads garbled\n", bursts);
    std::printf("  %-13s %-6s %7s %7s %7s %6s %8s %6s %8s %6s %7s\n", "mode", "garble", "garbled",
                "dropped", "corrupt", "unseen", "gyro/mag", "beyond", "max m/s2", "max deg",
                "caught");
    for (const auto& [pattern, key] : {std::pair{sim::Corruption::Pi, "pi_1_percent"},
                                       std::pair{sim::Corruption::Byte, "byte_1_percent"}}) {
        harness::Json modes;
        for (uint8_t code = 1; code <= static_cast<uint8_t>(OpMode::NDOF); ++code) {
            const auto mode = static_cast<OpMode>(code);
            const Garbled g = soakGarbled(mode, pattern, 0.01, bursts);
            const bool judged = mode >= OpMode::IMUPlus && pattern == sim::Corruption::Pi;
            const bool modeOk = g.bursts == bursts && (!judged || g.corrupted == g.unseen);
            ok = ok && modeOk;
            std::printf("  %-13s %-6s %7ld %7ld %7ld %6ld %8ld %6ld %8.2f %7.2f %6.1f%% %s\n",
                        modeName(mode), sim::corruptionName(pattern), g.garbled, g.dropped,
                        g.corrupted, g.unseen, g.unchecked, g.beyond, g.accelError, g.angleError,
                        100.0 * shareCaught(g), modeOk ? "ok" : "FAILED");
            modes.object(modeName(mode), figures(g));
        }
        out.object(key, modes);
    }
    return ok;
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
    const long overRunFrames = options.integer("--overrun-frames", 100000, 1);
    const long garbled = options.integer("--garbled", 100000, 1);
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

    const OverRunResult o = soakOverRuns(overRunFrames);
    const bool overRunOk = overRunsOk(o, overRunFrames);

    harness::Json garbledFigures;
    const bool garbledOk = soakGarbledModes(garbled, garbledFigures);

    const bool saved =
        harness::Json()
            .object("frames", figures(f, "torn"))
            .object("reconnects", figures(c, "failed"))
            .object("garbled", garbledFigures)
            .object("overruns",
                    harness::Json()
                        .number("overrun_rate", 0.01)
                        .number("delivered", static_cast<double>(o.delivered))
                        .number("missed", static_cast<double>(o.missed))
                        .number("unaccounted", static_cast<double>(o.unaccounted))
                        .number("torn", static_cast<double>(o.torn))
                        .number("overruns_retried", o.diag.overruns_retried)
                        .number("read_failures", o.diag.read_failures)
                        .number("write_failures", o.diag.write_failures)
                        .number("reconnects", o.diag.reconnect_attempts)
                        .number("configuration_lost", static_cast<double>(o.lostConfiguration))
                        .number("seconds", o.seconds))
            .save(out);
    if (!saved) std::fprintf(stderr, "%s: could not write %s\n", argv[0], out.c_str());
    const int passed = framesOk + reconnectsOk + overRunOk + garbledOk;
    std::printf("%d passed, %d failed\n", passed, 4 - passed);
    return framesOk && reconnectsOk && overRunOk && garbledOk && saved ? 0 : 1;
}
