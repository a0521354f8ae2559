// What a C++ consumer of a stream spends per sample: the raw reader streams at a fixed rate
// from the in-process simulator (real time), and a consumer thread takes the samples either one
// pop() each or in batches (popBatch with a latency). Its own CPU time and how often it
// blocked, per sample, in alternating rounds (the median of each).
//
//   bench_stream_batch [--rate HZ] [--latency-ms MS] [--duration SECONDS] [--rounds N] [--quick]
#include "bench/bench_common.hpp"

#include "sim/chip.hpp"
#include "sim/transport.hpp"
#include "sim/virtual_clock.hpp"

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace orvane;

namespace {

struct Consumed {
    double cpuUs = 0;    // the consumer thread's CPU time
    double blocked = 0;  // voluntary context switches
    double samples = 0;
    double seconds = 0;
};

double timesBlocked() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_nvcsw);
}

// One round: a stream at `rate` consumed for `duration` seconds on a thread of its own, one pop
// per sample (no latency) or in batches.
Consumed consume(BNO055& imu, double rate, double duration, std::chrono::nanoseconds latency,
                 bool batches) {
    auto stream = imu.openRawStream(rate, 1 << 16);
    if (!stream) return {};
    Consumed c;
    std::thread([&] {
        std::vector<RawSample> batch;
        batch.reserve(1 << 16);
        const int64_t end = bench::nowNs() + static_cast<int64_t>(duration * 1e9);
        const double cpu0 = bench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID), blocked0 = timesBlocked();
        const int64_t start = bench::nowNs();
        while (bench::nowNs() < end) {
            if (batches) {
                batch.clear();
                c.samples += static_cast<double>(
                    stream->popBatch(batch, SIZE_MAX, std::chrono::seconds(1), latency));
            } else {
                c.samples += stream->pop(std::chrono::seconds(1)) ? 1 : 0;
            }
        }
        c.cpuUs = (bench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e6;
        c.blocked = timesBlocked() - blocked0;
        c.seconds = static_cast<double>(bench::nowNs() - start) / 1e9;
    }).join();
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options(argc, argv);
    const bool quick = options.flag("--quick");
    const double rate = options.number("--rate", 1000.0);
    const double latencyMs = options.number("--latency-ms", 20.0);
    const double duration = options.number("--duration", quick ? 0.2 : 5.0);
    const int rounds = static_cast<int>(options.number("--rounds", quick ? 1 : 3));
    options.finish();
    if (!(rate > 0 && rate <= 100000) || !(latencyMs > 0) || duration <= 0 || rounds < 1) {
        bench::fail(argv[0], "bad --rate, --latency-ms, --duration or --rounds");
    }
    const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(latencyMs));

    sim::SystemClock clock;
    sim::Chip chip(clock);
    BNO055 imu(std::make_unique<sim::ChipTransport>(chip));
    imu.setLogger([](LogLevel, std::string_view) {});
    if (!imu.begin(OpMode::AMG)) bench::fail(argv[0], "bring-up failed");

    std::vector<double> popUs, batchUs, popBlocked, batchBlocked, achieved;
    for (int i = 0; i < rounds; ++i) {
        // Alternating order, so that neither always runs first on a machine that changes.
        for (bool batches :
             i % 2 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
            const Consumed c = consume(imu, rate, duration, latency, batches);
            if (c.samples < 1) bench::fail(argv[0], "no sample was taken");
            (batches ? batchUs : popUs).push_back(c.cpuUs / c.samples);
            (batches ? batchBlocked : popBlocked).push_back(c.blocked / c.samples);
            achieved.push_back(c.samples / c.seconds);
        }
    }

    bench::Json()
        .number("batch_us_per_sample", bench::median(batchUs))
        .number("pop_us_per_sample", bench::median(popUs))
        .number("batch_wakes_per_sample", bench::median(batchBlocked))
        .number("pop_wakes_per_sample", bench::median(popBlocked))
        .number("achieved_hz", bench::median(achieved))
        .number("rate_hz", rate)
        .number("latency_ms", latencyMs)
        .number("rounds", rounds)
        .print();
    return 0;
}
