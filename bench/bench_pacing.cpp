// How well the async reader holds its rate: the all-data reader on the simulated chip's
// in-process transport, real clock, every delivery timestamped on entry to the callback.
//  - rate error: achieved rate over the window against the requested one, in percent;
//  - period jitter: abs(actual period - requested period) between consecutive deliveries.
// Beside it, the same figures of a bare loop on the same schedule ("bare_"), measured in the
// same window: what the machine itself allows at this rate.
//
//   bench_pacing --rate HZ [--duration SECONDS] [--warmup SECONDS] [--no-baseline]
//                [--timer-slack-ns NS] [--quick]
#include "bench/bench_common.hpp"

#include "sim/chip.hpp"
#include "sim/transport.hpp"

#include <orvane/bno055.hpp>

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace orvane;

namespace {

// Rate and period figures of a series of timestamps (ns) from `from` on.
struct Pacing {
    double achievedHz = 0, errorPct = 0, lostMs = 0;
    double jitterP50Us = 0, jitterP99Us = 0, jitterMaxUs = 0, longestUs = 0;
    size_t overruns = 0;  // periods half again as long as asked
    size_t count = 0;
    double spanS = 0;
};

Pacing pacing(const std::vector<int64_t>& stamps, int64_t from, double rate) {
    std::vector<int64_t> w;
    for (const int64_t t : stamps)
        if (t >= from) w.push_back(t);
    Pacing p;
    p.count = w.size();
    if (w.size() < 3) return p;
    const double periodNs = 1e9 / rate;
    const double spanNs = static_cast<double>(w.back() - w.front());
    const double intervals = static_cast<double>(w.size() - 1);
    p.achievedHz = intervals * 1e9 / spanNs;
    p.errorPct = std::abs(p.achievedHz - rate) / rate * 100.0;
    p.lostMs = (spanNs - intervals * periodNs) / 1e6;
    p.spanS = spanNs / 1e9;
    for (size_t i = 1; i < w.size(); ++i) {
        const double actual = static_cast<double>(w[i] - w[i - 1]);
        if (actual > 1.5 * periodNs) ++p.overruns;
        p.longestUs = std::max(p.longestUs, actual / 1000.0);
    }
    const bench::Jitter j = bench::periodJitter(w, w.front(), rate);
    p.jitterP50Us = j.p50;
    p.jitterP99Us = j.p99;
    p.jitterMaxUs = j.max;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options(argc, argv);
    const bool quick = options.flag("--quick");
    const double rate = options.number("--rate", 100.0);
    const double duration = options.number("--duration", quick ? 0.3 : 20.0);
    const double warmup = options.number("--warmup", quick ? 0.05 : 1.0);
    const bool withBaseline = !options.flag("--no-baseline");
    // Threads inherit the timer slack of the thread that creates them: set here, it applies to
    // the bare loop; the reader sets its own, so it is given the same through its options.
    const double slackNs = options.number("--timer-slack-ns", -1);
    options.finish();
    if (slackNs >= 0 &&
        ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slackNs), 0, 0, 0) != 0) {
        bench::fail(argv[0], "PR_SET_TIMERSLACK refused");
    }
    if (!(rate > 0 && rate <= 100000) || duration <= 0 || warmup < 0) {
        bench::fail(argv[0], "bad --rate, --duration or --warmup");
    }

    sim::SystemClock clock;
    sim::Chip chip(clock);
    BNO055 imu(std::make_unique<sim::ChipTransport>(chip));
    if (!imu.begin(OpMode::NDOF)) bench::fail(argv[0], "bring-up failed");
    if (slackNs >= 0) {
        ReaderOptions readerOptions;
        readerOptions.timerSlack_ns = static_cast<int64_t>(slackNs);
        imu.setReaderOptions(readerOptions);
    }

    // Written only by the reader thread until it has been joined; never grows while running,
    // so the callback costs the same every time.
    std::vector<int64_t> stamps;
    stamps.reserve(static_cast<size_t>((warmup + duration) * rate * 1.1) + 100);
    auto record = [&stamps](const BNO055::AllData&) {
        if (stamps.size() < stamps.capacity()) stamps.push_back(bench::nowNs());
    };

    const size_t capacity = stamps.capacity();
    const int64_t started = bench::nowNs();
    std::optional<bench::BareSchedule> bare;
    if (withBaseline) bare.emplace(rate, capacity);
    if (!imu.startAsyncReading(rate, record)) bench::fail(argv[0], "reader did not start");
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup + duration));
    imu.stopAsyncReading();
    const std::vector<int64_t> bareStamps = bare ? bare->stop() : std::vector<int64_t>{};

    const int64_t windowStart = started + static_cast<int64_t>(warmup * 1e9);
    const Pacing reader = pacing(stamps, windowStart, rate);
    if (reader.count < 3) bench::fail(argv[0], "too few deliveries to measure");
    std::vector<int64_t> window;
    for (const int64_t t : stamps)
        if (t >= windowStart) window.push_back(t);

    // The worst periods, split where the chip saw the read of the late cycle: before it the
    // reader was sleeping or waking up, after it reading and calling back.
    std::vector<int64_t> readNs;  // the all-data reads of this reader, in order
    for (const sim::Transaction& t : chip.transactions()) {
        const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time).count();
        if (t.op == sim::Op::Read && t.bytes.size() == 45 && at >= started) readNs.push_back(at);
    }
    const size_t first = stamps.size() - window.size();  // window[i] is stamps[first + i]
    std::vector<size_t> order(window.size() - 1);
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i + 1;
    const size_t worst = std::min<size_t>(order.size(), 5);
    std::partial_sort(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(worst), order.end(),
        [&](size_t a, size_t b) { return window[a] - window[a - 1] > window[b] - window[b - 1]; });
    for (size_t k = 0; k < worst; ++k) {
        const size_t i = order[k];
        const size_t n = first + i;
        std::fprintf(stderr, "period %zu at %.3f s: %.1f us", n,
                     static_cast<double>(window[i] - started) / 1e9,
                     static_cast<double>(window[i] - window[i - 1]) / 1000.0);
        if (n < readNs.size()) {
            std::fprintf(stderr, " (%.1f us to the read, %.1f us from it to the callback)",
                         static_cast<double>(readNs[n] - window[i - 1]) / 1000.0,
                         static_cast<double>(window[i] - readNs[n]) / 1000.0);
        }
        std::fprintf(stderr, "\n");
    }

    bench::Json json;
    json.number("requested_hz", rate)
        .number("achieved_hz", reader.achievedHz)
        .number("error_pct", reader.errorPct)
        .number("time_lost_ms", reader.lostMs)
        .number("jitter_p50_us", reader.jitterP50Us)
        .number("jitter_p99_us", reader.jitterP99Us)
        .number("jitter_max_us", reader.jitterMaxUs)
        .number("longest_period_us", reader.longestUs)
        .number("overruns", static_cast<double>(reader.overruns))
        .number("deliveries", static_cast<double>(reader.count))
        .number("window_s", reader.spanS)
        .number("timer_slack_ns", static_cast<double>(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)));
    if (withBaseline) {
        const Pacing b = pacing(bareStamps, windowStart, rate);
        json.number("bare_error_pct", b.errorPct)
            .number("bare_jitter_p99_us", b.jitterP99Us)
            .number("bare_longest_period_us", b.longestUs)
            .number("bare_overruns", static_cast<double>(b.overruns));
    }
    json.print();
    return 0;
}
