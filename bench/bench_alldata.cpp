// What the driver itself costs per all-data sample: getAllDataNoexcept() over a transport that
// only copies 45 bytes, against that bare copy through the same virtual call. The difference is
// the register layer (bus lock, open check) and decoding the burst into the record.
//
//   bench_alldata [--quick] [--repetitions N] [--min-time SECONDS]
//
// Prints Google Benchmark's table on standard error and one JSON line on standard output.
#include "bench/bench_common.hpp"

#include <orvane/bno055.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr uint8_t kAllBytes = 45;

// A bus with no latency at all: every read copies from a fixed register image.
class CopyTransport final : public Transport {
  public:
    CopyTransport() {
        for (size_t i = 0; i < image_.size(); ++i)
            image_[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    bool open() override { return true; }
    void close() override {}
    bool write8(uint8_t, uint8_t) override { return true; }
    bool writeLen(uint8_t, const uint8_t*, uint8_t) override { return true; }
    bool read8(uint8_t reg, uint8_t& value) override {
        value = image_[reg % image_.size()];
        return true;
    }
    // Out of line, as the driver's call through Transport is: the bare copy below must not be
    // folded into its loop (the compiler devirtualises it speculatively).
    __attribute__((noinline)) bool readLen(uint8_t, uint8_t* buffer, uint8_t len) override {
        if (len > image_.size()) return false;
        std::memcpy(buffer, image_.data(), len);
        return true;
    }

  private:
    std::array<uint8_t, kAllBytes> image_{};
};

void transportCopy(benchmark::State& state) {
    CopyTransport transport;
    Transport* bus = &transport;
    benchmark::DoNotOptimize(bus);  // the compiler may not see through the virtual call
    uint8_t buffer[kAllBytes];
    for (auto _ : state) {
        benchmark::DoNotOptimize(bus->readLen(reg::ACC_DATA_X_LSB, buffer, kAllBytes));
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
}

void allData(benchmark::State& state) {
    BNO055 imu(std::make_unique<CopyTransport>());
    if (!imu.getAllDataNoexcept()) {  // opens the bus, as the first read of any handle does
        state.SkipWithError("getAllDataNoexcept failed");
        return;
    }
    for (auto _ : state) {
        auto sample = imu.getAllDataNoexcept();
        benchmark::DoNotOptimize(sample);
    }
}

// Keeps every repetition's CPU time per iteration, by benchmark, while the console reporter
// shows the usual table.
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred)
                errors_.push_back(run.benchmark_name() + ": " + run.error_message);
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                cpuNs_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
                realNs_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, std::vector<double>> cpuNs_, realNs_;
    std::vector<std::string> errors_;
};

}  // namespace

int main(int argc, char** argv) {
    bench::Options options(argc, argv);
    const bool quick = options.flag("--quick");
    const int repetitions = static_cast<int>(options.number("--repetitions", quick ? 1 : 9));
    const double minTime = options.number("--min-time", quick ? 0.001 : 0.3);
    options.finish();
    if (repetitions < 1 || minTime <= 0) bench::fail(argv[0], "nothing to measure");

    benchmark::RegisterBenchmark("transport_copy_45", transportCopy)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("get_all_data_noexcept", allData)->Unit(benchmark::kNanosecond);

    // Both benchmarks run in the same process, their repetitions interleaved at random, so a
    // machine that slows down for a while slows both alike.
    std::vector<std::string> flags = {
        argv[0],
        "--benchmark_repetitions=" + std::to_string(repetitions),
        "--benchmark_min_time=" + std::to_string(minTime),
        "--benchmark_enable_random_interleaving=" + std::string(repetitions > 1 ? "true" : "false"),
    };
    std::vector<char*> args;
    for (std::string& f : flags)
        args.push_back(f.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    Collector collector;
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    for (const std::string& e : collector.errors_)
        std::fprintf(stderr, "%s\n", e.c_str());
    const auto& copy = collector.cpuNs_["transport_copy_45"];
    const auto& all = collector.cpuNs_["get_all_data_noexcept"];
    if (!collector.errors_.empty() || copy.empty() || all.empty()) {
        bench::fail(argv[0], "a benchmark did not run");
    }

    const double copyNs = bench::median(copy), allNs = bench::median(all);
    bench::Json()
        .number("alldata_ns", allNs)
        .number("copy_ns", copyNs)
        .number("overhead_ns", allNs - copyNs)
        .number("alldata_real_ns", bench::median(collector.realNs_["get_all_data_noexcept"]))
        .number("copy_real_ns", bench::median(collector.realNs_["transport_copy_45"]))
        .number("repetitions", repetitions)
        .print();
    return 0;
}
