// Pull-style streams as Python sees them (class Stream and its samples): the waits, with the GIL
// given up, that pop, iteration, read_numpy and BNO055.record share.
#pragma once

#include "device.hpp"
#include "gil.hpp"

#include <orvane/bno055.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::python {

namespace py = pybind11;

// A pull-style stream as Python sees it: the driver's stream of all-data or raw samples. The
// reader thread only queues into it and never takes the GIL; the consumer converts each sample
// as it takes it, and gives the GIL up (a counted section) whenever it waits.
class StreamObject : private ParkIfTooLate {
  public:
    StreamObject() { armed = true; }

    std::unique_ptr<orvane::Stream<orvane::AllDataSample>> all;
    std::unique_ptr<orvane::Stream<orvane::RawSample>> raw;

    // Calls `f` with the driver's stream, whichever kind it is.
    template <class F>
    decltype(auto) visit(F&& f) {
        if (all) return f(*all);
        return f(*raw);
    }

    // "t" of the NumPy columns counts from the first sample taken from this stream, whichever
    // way it was taken.
    template <class Sample>
    void noteTaken(const Sample& s) {
        if (!haveFirst_) {
            first_ns_ = s.timestamp_ns;
            haveFirst_ = true;
        }
    }
    int64_t first_ns() const { return first_ns_; }

    // How long a sample may wait in the queue before the consumer wakes for it (BNO055.stream's
    // max_latency); zero wakes for each sample.
    std::chrono::nanoseconds maxLatency{0};

  private:
    int64_t first_ns_ = 0;
    bool haveFirst_ = false;
};

// How long one GIL-free wait lasts at most: signals (Ctrl-C) are looked at between waits.
constexpr std::chrono::milliseconds kWaitSlice{100};

// A time-out in seconds as Python gives it: None (or infinity) waits without end, zero or less
// (or NaN) not at all.
struct Deadline {
    explicit Deadline(std::optional<double> seconds) {
        if (!seconds || (std::isinf(*seconds) && *seconds > 0)) return;
        bounded = true;
        const double s = *seconds > 0 ? std::min(*seconds, 1e9) : 0.0;
        at = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
    }
    // The next wait: up to a slice, never past the deadline; zero once it passed.
    std::chrono::nanoseconds slice() const {
        if (!bounded) return kWaitSlice;
        const auto left = at - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
        return std::min<std::chrono::nanoseconds>(left, kWaitSlice);
    }
    bool bounded = false;
    std::chrono::steady_clock::time_point at;
};

// KeyboardInterrupt (or whatever a signal handler raised) as a C++ exception.
void raiseOnSignal();

// The one waiting loop of the stream methods: in GIL-free slices, the stream's own batching
// wait (samples may wait up to `latency` and are taken with one wake-up; zero wakes for the
// first) appends to `out` until it holds `n`, the stream has ended and is empty, or `deadline`
// passes. Samples queued before the end are still taken. Ctrl-C is looked at between slices.
template <class Sample>
void takeWhileWaiting(orvane::Stream<Sample>& s, const Deadline& deadline,
                      std::chrono::nanoseconds latency, std::vector<Sample>& out, size_t n) {
    while (out.size() < n) {
        const auto wait = deadline.slice();
        if (wait.count() == 0) return;
        size_t got = 0;
        withoutGil([&] { got = s.popBatch(out, n - out.size(), wait, latency); });
        if (got == 0 && s.ended()) return;
        raiseOnSignal();
    }
}

enum class StreamKind { All, Raw };

// The kind named by Python's `kind` argument: ValueError for another name.
StreamKind streamKind(const std::string& kind);

// Starts the kind's reader feeding a new stream; refused, like a reader start, once the
// interpreter is exiting. RuntimeError when that reader already runs.
std::unique_ptr<StreamObject> openStream(Device& d, double rate, StreamKind kind, size_t capacity,
                                         double maxLatency = 0.0);

// Stops the reader feeding the stream, without the GIL; what is queued stays to be taken.
void closeStream(StreamObject& so);

// AllDataSample, RawSample and Stream.
void registerStream(py::module_& m);

// BNO055.stream and BNO055.record.
void registerStreamMethods(py::class_<Device>& device);

}  // namespace orvane::python
