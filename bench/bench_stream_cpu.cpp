// CPU a streaming application spends: this process streams all-data at a fixed rate over the
// serial pseudo-terminal of an orvane-sim running as another process, and its own CPU time
// (every thread, user and system) over a window is taken as a share of one core. The
// simulator's CPU is reported beside it but is not the application's. Afterwards a bare thread
// wakes on the same schedule without any work ("bare_wake_"): the part of the figure that is
// only the cost of waking up that often on this machine.
//
//   bench_stream_cpu --sim PATH_TO_ORVANE_SIM [--rate HZ] [--duration SECONDS] [--quick]
#include "bench/bench_common.hpp"
#include "bench/child_process.hpp"

#include <orvane/bno055.hpp>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace orvane;

namespace {

double wallSeconds() {
    return static_cast<double>(bench::nowNs()) / 1e9;
}

// CPU seconds a thread spends doing nothing but sleeping to an absolute schedule at `rate` for
// `duration` seconds.
double bareWakeCpuSeconds(double rate, double duration) {
    double cpu = 0;
    std::thread([&] {
        const int64_t period = static_cast<int64_t>(1e9 / rate);
        const int64_t end = bench::nowNs() + static_cast<int64_t>(duration * 1e9);
        const double cpu0 = bench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (int64_t due = bench::nowNs() + period; due < end; due += period) {
            bench::sleepUntilNs(due);
        }
        cpu = bench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    }).join();
    return cpu;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options(argc, argv);
    const bool quick = options.flag("--quick");
    const std::string simPath = options.text("--sim", "");
    const double rate = options.number("--rate", 100.0);
    const double duration = options.number("--duration", quick ? 0.5 : 20.0);
    const double warmup = options.number("--warmup", quick ? 0.1 : 1.0);
    options.finish();
    if (simPath.empty()) bench::fail(argv[0], "--sim PATH_TO_ORVANE_SIM is required");
    if (!(rate > 0) || duration <= 0 || warmup < 0) bench::fail(argv[0], "bad rate or times");

    std::optional<bench::ChildProcess> sim;
    try {
        sim.emplace(std::vector<std::string>{simPath});
    } catch (const std::exception& e) {
        bench::fail(argv[0], e.what());
    }
    const auto port = sim->readLine(std::chrono::seconds(10));
    if (!port || port->empty()) bench::fail(argv[0], "orvane-sim printed no port");

    BNO055::UARTConfig config;
    config.port = *port;
    BNO055 imu(config);
    if (!imu.begin(OpMode::NDOF)) bench::fail(argv[0], "bring-up over " + *port + " failed");

    std::atomic<uint64_t> deliveries{0};
    if (!imu.startAsyncReading(rate, [&deliveries](const BNO055::AllData&) {
            deliveries.fetch_add(1, std::memory_order_relaxed);
        })) {
        bench::fail(argv[0], "reader did not start");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));

    const double cpu0 = bench::cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = wallSeconds(),
                 simCpu0 = sim->cpuSeconds();
    const uint64_t n0 = deliveries.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    const double cpu1 = bench::cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), wall1 = wallSeconds(),
                 simCpu1 = sim->cpuSeconds();
    const uint64_t n1 = deliveries.load();
    imu.stopAsyncReading();

    const double delivered = static_cast<double>(n1 - n0);
    if (delivered < 1) bench::fail(argv[0], "no data was delivered");
    const double wall = wall1 - wall0, cpu = cpu1 - cpu0;
    const Diagnostics diag = imu.getDiagnostics();
    const double bareDuration = quick ? 0.2 : duration / 2;
    const double bareCpu = bareWakeCpuSeconds(rate, bareDuration);

    bench::Json()
        .number("rate_hz", rate)
        .number("cpu_pct", cpu / wall * 100.0)
        .number("cpu_us_per_sample", cpu / delivered * 1e6)
        .number("achieved_hz", delivered / wall)
        .number("bare_wake_cpu_pct", bareCpu / bareDuration * 100.0)
        .number("bare_wake_cpu_us", bareCpu / (bareDuration * rate) * 1e6)
        .number("sim_cpu_pct", (simCpu1 - simCpu0) / wall * 100.0)
        .number("read_failures", diag.read_failures)
        .number("window_s", wall)
        .text("port", *port)
        .print();
    return 0;
}
