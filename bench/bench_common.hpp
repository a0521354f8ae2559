// What the benchmark programs share: a real clock for the simulated chip, command-line options,
// summary statistics, and the one-line JSON result each program prints on standard output
// (progress and diagnostics go to standard error, so run_bench.py can read the result as is).
// The options and the JSON are the measuring programs' own (harness/), shared with the soak.
#pragma once

#include "harness/json.hpp"
#include "harness/options.hpp"
#include "sim/virtual_clock.hpp"
#include "src/clock.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::bench {

// Nanoseconds on the monotonic clock, the time base of every measurement here.
inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU seconds on a CPU-time clock: the process's (CLOCK_PROCESS_CPUTIME_ID) or the calling
// thread's (CLOCK_THREAD_CPUTIME_ID).
inline double cpuSeconds(clockid_t which) {
    timespec t{};
    ::clock_gettime(which, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Sleeps until nowNs() reaches `due` (resumed after signals): the bare loops' wake-up.
inline void sleepUntilNs(int64_t due) {
    const timespec at{static_cast<time_t>(due / 1'000'000'000),
                      static_cast<long>(due % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// What the machine allows at this rate: the reader's schedule (each wake-up due one period
// after the last was due, restarted after an overrun) with nothing else in the cycle, sleeping
// to the due time directly. Runs beside the reader, half a period out of step with it.
class BareSchedule {
  public:
    BareSchedule(double rate, size_t capacity) : periodNs_(static_cast<int64_t>(1e9 / rate)) {
        stamps_.reserve(capacity);
        thread_ = std::thread([this] { run(); });
    }
    ~BareSchedule() { stop(); }
    BareSchedule(const BareSchedule&) = delete;
    BareSchedule& operator=(const BareSchedule&) = delete;

    // The wake-up times; valid once stopped.
    const std::vector<int64_t>& stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
        return stamps_;
    }

  private:
    void run() {
        int64_t due = nowNs() + periodNs_ / 2;
        while (running_.load()) {
            sleepUntilNs(due);
            const int64_t now = nowNs();
            if (stamps_.size() < stamps_.capacity()) stamps_.push_back(now);
            due += periodNs_;
            if (now >= due) due = now;
        }
    }

    int64_t periodNs_;
    std::vector<int64_t> stamps_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

using harness::Json;
using harness::Options;

// Nearest-rank percentile (p in [0, 100]) of `values`; NaN for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

// How far each period between consecutive `stamps` (ns) from `from` on strays from 1/`rate`:
// percentiles in µs over `count` periods.
struct Jitter {
    double p50 = 0, p99 = 0, max = 0;
    size_t count = 0;
};

inline Jitter periodJitter(const std::vector<int64_t>& stamps, int64_t from, double rate) {
    std::vector<double> us;
    const double periodNs = 1e9 / rate;
    int64_t last = -1;
    for (const int64_t t : stamps) {
        if (t < from) continue;
        if (last >= 0) us.push_back(std::abs(static_cast<double>(t - last) - periodNs) / 1000.0);
        last = t;
    }
    Jitter j;
    j.count = us.size();
    if (us.empty()) return j;
    j.p50 = percentile(us, 50);
    j.p99 = percentile(us, 99);
    j.max = percentile(us, 100);
    return j;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Ends a run that could not be measured: the reason on standard error, a non-zero status.
[[noreturn]] inline void fail(const char* program, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    std::exit(1);
}

}  // namespace orvane::bench
