#include "columns.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace orvane::python {

namespace {

// NumPy is optional: the module works without it, only the array methods need it. Checked
// before any sample is taken, so a missing NumPy loses none.
void requireNumpy() {
    try {
        py::module_::import("numpy");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        PyErr_SetString(PyExc_ImportError,
                        "this method needs NumPy: install numpy (pip install numpy)");
        throw py::error_already_set();
    }
}

// Up to `n` samples, waiting as `deadline` allows; fewer when it passes or the stream ends.
template <class Sample>
std::vector<Sample> takeSamples(orvane::Stream<Sample>& s, size_t n, const Deadline& deadline,
                                std::chrono::nanoseconds latency) {
    std::vector<Sample> out;
    out.reserve(std::min<size_t>(n, 1 << 16));  // grows past that only if samples come
    s.popAvailable(out, n);
    takeWhileWaiting(s, deadline, latency, out, n);
    return out;
}

// Columns of NumPy arrays, filled straight from the samples: no Python object per sample.
template <class T>
py::array_t<T> column(size_t rows, size_t width) {
    if (width == 1) return py::array_t<T>(static_cast<py::ssize_t>(rows));
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
}

void put(float* row, const orvane::Vector3& v) {
    row[0] = v.x;
    row[1] = v.y;
    row[2] = v.z;
}

void put(float* row, const orvane::Quaternion& q) {
    row[0] = q.w;
    row[1] = q.x;
    row[2] = q.y;
    row[3] = q.z;
}

template <class Sample>
py::dict toColumns(const std::vector<Sample>& samples, int64_t first_ns) {
    const size_t n = samples.size();
    auto t = column<double>(n, 1);
    auto stamp = column<int64_t>(n, 1);
    auto sequence = column<uint64_t>(n, 1);
    auto missed = column<uint32_t>(n, 1);
    auto accel = column<float>(n, 3), mag = column<float>(n, 3), gyro = column<float>(n, 3);
    double* tp = t.mutable_data();
    int64_t* sp = stamp.mutable_data();
    uint64_t* qp = sequence.mutable_data();
    uint32_t* mp = missed.mutable_data();
    float *ap = accel.mutable_data(), *mgp = mag.mutable_data(), *gp = gyro.mutable_data();
    for (size_t i = 0; i < n; ++i) {
        const Sample& s = samples[i];
        tp[i] = static_cast<double>(s.timestamp_ns - first_ns) * 1e-9;
        sp[i] = s.timestamp_ns;
        qp[i] = s.sequence;
        mp[i] = s.missed;
        put(ap + 3 * i, s.data.accel);
        put(mgp + 3 * i, s.data.mag);
        put(gp + 3 * i, s.data.gyro);
    }
    py::dict out;
    out["t"] = t;
    out["timestamp_ns"] = stamp;
    out["sequence"] = sequence;
    out["missed"] = missed;
    out["accel"] = accel;
    out["mag"] = mag;
    out["gyro"] = gyro;
    if constexpr (std::is_same_v<Sample, orvane::AllDataSample>) {
        auto quat = column<float>(n, 4), euler = column<float>(n, 3);
        auto linear = column<float>(n, 3), gravity = column<float>(n, 3);
        auto temp = column<int8_t>(n, 1);
        float *qu = quat.mutable_data(), *eu = euler.mutable_data();
        float *li = linear.mutable_data(), *gr = gravity.mutable_data();
        int8_t* te = temp.mutable_data();
        for (size_t i = 0; i < n; ++i) {
            const auto& d = samples[i].data;
            put(qu + 4 * i, d.quat);
            put(eu + 3 * i, d.euler);
            put(li + 3 * i, d.linear_accel);
            put(gr + 3 * i, d.gravity);
            te[i] = d.temp;
        }
        out["quat"] = quat;
        out["euler"] = euler;
        out["linear_accel"] = linear;
        out["gravity"] = gravity;
        out["temp"] = temp;
    }
    return out;
}

// How often a recording drains its queue, instead of waking for each sample.
constexpr std::chrono::milliseconds kRecordDrainPeriod{20};

}  // namespace

py::dict readNumpy(StreamObject& so, size_t n, std::optional<double> timeout) {
    requireNumpy();
    const Deadline deadline(timeout);
    return so.visit([&](auto& s) {
        auto samples = takeSamples(s, n, deadline, so.maxLatency);
        if (!samples.empty()) so.noteTaken(samples.front());
        return toColumns(samples, so.first_ns());
    });
}

// A recording of `seconds` at `rate`: the queue holds a second or more, and the consumer
// drains it every kRecordDrainPeriod.
py::dict record(Device& d, double seconds, double rate, StreamKind kind) {
    requireNumpy();
    const double hz = std::isfinite(rate) && rate > 0 ? std::min(rate, 1e5) : 1e5;
    const size_t capacity = std::max<size_t>(1024, static_cast<size_t>(hz));
    const double span = seconds > 0 ? std::min(seconds, 3600.0) : 0.0;  // NaN: nothing
    auto so = openStream(d, rate, kind, capacity);
    const Deadline deadline(seconds > 0 ? seconds : 0.0);
    return so->visit([&](auto& s) {
        using Sample = typename decltype(s.pop(std::chrono::nanoseconds::zero()))::value_type;
        std::vector<Sample> samples;
        samples.reserve(static_cast<size_t>(hz * span) + 16);
        takeWhileWaiting(s, deadline, kRecordDrainPeriod, samples, SIZE_MAX);  // deadline or end
        withoutGil([&] {
            s.close();
            s.popAvailable(samples);
        });
        if (!samples.empty()) so->noteTaken(samples.front());
        return toColumns(samples, so->first_ns());
    });
}

}  // namespace orvane::python
