// Timing of the timestamped readers, side by side in one window, each on its own simulated chip
// (in-process transport, real clock):
//  - period jitter, abs(actual period - requested period) between callback entries, of a
//    default reader, a real-time reader (SCHED_FIFO through ReaderOptions) and bench_pacing's
//    bare loop; the real-time figures are skipped where SCHED_FIFO is refused;
//  - timestamp error: a sample's timestamp minus the time the chip recorded for the burst that
//    read it (the last burst the chip served before the timestamp: the stamp follows its burst
//    at once, and the next burst starts after the sample's callback).
//
//   bench_rt [--rate HZ] [--duration SECONDS] [--warmup SECONDS] [--priority N] [--quick]
#include "bench/bench_common.hpp"

#include "sim/chip.hpp"
#include "sim/transport.hpp"

#include <orvane/bno055.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace orvane;

namespace {

// A reader on its own chip, recording callback entries and sample timestamps without
// allocating while it runs.
struct TimedReader {
    sim::SystemClock clock;
    sim::Chip chip{clock};
    BNO055 imu{std::make_unique<sim::ChipTransport>(chip)};
    std::vector<int64_t> entered, stamped;
    std::atomic<uint32_t> missed{0};

    explicit TimedReader(size_t capacity) {
        entered.reserve(capacity);
        stamped.reserve(capacity);
    }

    bool start(double rate) {
        return imu.startAsyncReading(rate, [this](const AllDataSample& s) {
            const int64_t now = bench::nowNs();
            if (entered.size() < entered.capacity()) {
                entered.push_back(now);
                stamped.push_back(s.timestamp_ns);
            }
            missed += s.missed;
        });
    }

    // Sample timestamp minus the chip's time of the burst, µs, for every sample recorded.
    std::vector<double> timestampErrorsUs(int64_t from) {
        std::vector<int64_t> bursts;
        for (const sim::Transaction& t : chip.transactions()) {
            if (t.op == sim::Op::Read && t.bytes.size() == 45 && sim::acknowledged(t.outcome)) {
                bursts.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t.time).count());
            }
        }
        std::vector<double> out;
        for (const int64_t stamp : stamped) {
            const auto after = std::upper_bound(bursts.begin(), bursts.end(), stamp);
            if (stamp < from || after == bursts.begin()) continue;
            out.push_back(static_cast<double>(stamp - *(after - 1)) / 1000.0);
        }
        return out;
    }
};

// Why this process may not use SCHED_FIFO at `priority`, or nothing when it may.
std::optional<std::string> fifoRefused(int priority) {
    int error = 0;
    std::thread probe([&] {
        sched_param p{};
        p.sched_priority = priority;
        error = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
    });
    probe.join();
    if (error == 0) return std::nullopt;
    return std::string("SCHED_FIFO refused: ") + std::strerror(error);
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options(argc, argv);
    const bool quick = options.flag("--quick");
    const double rate = options.number("--rate", 100.0);
    const double duration = options.number("--duration", quick ? 0.3 : 20.0);
    const double warmup = options.number("--warmup", quick ? 0.05 : 1.0);
    const int priority = static_cast<int>(options.number("--priority", 50));
    options.finish();
    if (!(rate > 0 && rate <= 10000) || duration <= 0 || warmup < 0) {
        bench::fail(argv[0], "bad --rate, --duration or --warmup");
    }
    const size_t capacity = static_cast<size_t>((warmup + duration) * rate * 1.1) + 100;
    const std::optional<std::string> refused = fifoRefused(priority);

    TimedReader normal(capacity);
    std::optional<TimedReader> realtime;
    if (!refused) realtime.emplace(capacity);
    auto logger = [](LogLevel level, std::string_view text) {
        if (level >= LogLevel::Warning)
            std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
    };
    normal.imu.setLogger(logger);
    if (!normal.imu.begin(OpMode::NDOF)) bench::fail(argv[0], "bring-up failed");
    if (realtime) {
        realtime->imu.setLogger(logger);
        if (!realtime->imu.begin(OpMode::NDOF)) bench::fail(argv[0], "bring-up failed");
        ReaderOptions o;
        o.fifoPriority = priority;
        realtime->imu.setReaderOptions(o);
    }

    const int64_t started = bench::nowNs();
    std::optional<bench::BareSchedule> bareLoop(std::in_place, rate, capacity);
    if (!normal.start(rate)) bench::fail(argv[0], "reader did not start");
    if (realtime && !realtime->start(rate)) bench::fail(argv[0], "reader did not start");
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup + duration));
    normal.imu.stopAsyncReading();
    if (realtime) realtime->imu.stopAsyncReading();
    const std::vector<int64_t> bare = bareLoop->stop();

    const int64_t from = started + static_cast<int64_t>(warmup * 1e9);
    const bench::Jitter d = bench::periodJitter(normal.entered, from, rate);
    const bench::Jitter b = bench::periodJitter(bare, from, rate);
    if (d.count < 2) bench::fail(argv[0], "too few deliveries to measure");
    const std::vector<double> errors = normal.timestampErrorsUs(from);
    if (errors.empty()) bench::fail(argv[0], "no sample to pair with its burst");

    bench::Json json;
    json.number("rate_hz", rate)
        .number("default_jitter_p50_us", d.p50)
        .number("default_jitter_p99_us", d.p99)
        .number("default_jitter_max_us", d.max)
        .number("bare_jitter_p50_us", b.p50)
        .number("bare_jitter_p99_us", b.p99)
        .number("bare_jitter_max_us", b.max)
        .number("deliveries", static_cast<double>(d.count))
        .number("timestamp_error_p50_us", bench::percentile(errors, 50))
        .number("timestamp_error_p99_us", bench::percentile(errors, 99))
        .number("timestamp_error_max_us", bench::percentile(errors, 100))
        .number("default_missed", normal.missed.load())
        .number("fifo_priority", refused ? 0 : priority);
    if (realtime) {
        const bench::Jitter r = bench::periodJitter(realtime->entered, from, rate);
        json.number("rt_jitter_p50_us", r.p50)
            .number("rt_jitter_p99_us", r.p99)
            .number("rt_jitter_max_us", r.max)
            .number("rt_missed", realtime->missed.load());
    } else {
        json.text("rt_skipped", *refused);
    }
    json.print();
    return 0;
}
