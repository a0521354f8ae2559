/*
 * Lets Python pull samples from a device's reader instead of being called back by it. openStream
 * starts one of two readers, and the StreamObject it returns holds either the all or the raw
 * stream; visit runs a generic lambda on whichever is there. pop and iteration both take a sample
 * through popObject, which turns it into a Python object, while read_numpy takes many at once. A
 * stream ends when it is closed or its reader stops, and samples already queued can still be taken
 * after that. Waiting, opening and closing are done so that other Python threads can run
 * meanwhile.
 */
#include "stream.hpp"

#include "columns.hpp"
#include "printed_forms.hpp"

#include <pybind11/stl.h>

#include <stdexcept>
#include <utility>

namespace orvane::python {

namespace {

// The next sample, or nothing on time-out or at the end: first without giving the GIL up (the
// reader only ever holds the queue lock to move one record), then waiting.
template <class Sample>
std::optional<Sample> popSample(orvane::Stream<Sample>& s, const Deadline& deadline,
                                std::chrono::nanoseconds latency) {
    std::optional<Sample> got = s.pop(std::chrono::nanoseconds::zero());
    if (got) return got;
    std::vector<Sample> one;
    // Asks for at most one sample. If the vector is still empty afterwards, the time ran out or
    // the stream ended, and got stays empty.
    takeWhileWaiting(s, deadline, latency, one, 1);
    if (!one.empty()) got = std::move(one.front());
    return got;
}

py::object popObject(StreamObject& so, std::optional<double> timeout) {
    const Deadline deadline(timeout);
    // The lambda is compiled for both sample types and names its return type because py::none and
    // the cast result differ. The deadline is fixed before the first attempt, so the whole call
    // counts against the timeout.
    return so.visit([&](auto& s) -> py::object {
        auto got = popSample(s, deadline, so.maxLatency);
        if (!got) return py::none();
        // Must come before the cast, which moves the sample's contents away.
        so.noteTaken(*got);
        return py::cast(std::move(*got));
    });
}

// A sample type of the streams: its data, when it was read and what was lost before it.
template <class Sample>
void bindSample(py::module_& m, const char* name, const char* doc) {
    // Fields are read-only in Python. The printed form captures the name as a std::string, because
    // the function outlives this call and must not depend on the caller's pointer.
    py::class_<Sample>(m, name, doc)
        .def_readonly("data", &Sample::data)
        .def_readonly("timestamp_ns", &Sample::timestamp_ns,
                      "When the read's bus transaction completed, in ns of CLOCK_MONOTONIC "
                      "(time.monotonic_ns()).")
        .def_readonly("sequence", &Sample::sequence,
                      "0 for the stream's first sample, then one more per sample queued (dropped "
                      "ones included).")
        .def_readonly("missed", &Sample::missed,
                      "Reader cycles lost since the previous sample: overruns, failed or skipped "
                      "reads, and samples a full queue dropped.")
        .def("__repr__", [name = std::string(name)](const Sample& s) { return repr(name, s); });
}

}  // namespace

// Needs the GIL. PyErr_CheckSignals runs pending Python signal handlers, and when one raises, as
// Ctrl-C does with KeyboardInterrupt, the exception is carried on as a C++ one. Python runs these
// handlers in its main thread, so elsewhere the call finds nothing.
void raiseOnSignal() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The comparison is exact, so 'All' or an empty text raises ValueError.
StreamKind streamKind(const std::string& kind) {
    if (kind == "all") return StreamKind::All;
    if (kind == "raw") return StreamKind::Raw;
    throw py::value_error("kind must be 'all' or 'raw', not '" + kind + "'");
}

std::unique_ptr<StreamObject> openStream(Device& d, double rate, StreamKind kind, size_t capacity,
                                         double maxLatency) {
    // A maxLatency of 0.005 becomes 5,000,000 ns, and 0.25 is cut to 0.1, or 100,000,000 ns. The
    // cut comes before the conversion, so a huge or infinite value cannot overflow the nanosecond
    // count.
    auto so = std::make_unique<StreamObject>();
    // NaN or less than nothing: no latency; at most the time-out slice, so that Ctrl-C and the
    // stream's end are still seen within it.
    if (maxLatency > 0)
        so->maxLatency = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(std::min(maxLatency, 0.1)));
    // Runs without the GIL, so nothing in here may touch a Python object, and the outcome is left
    // in so. It stays empty when beforeExit refuses or when the device returns no stream.
    withoutGil([&] {
        ReaderCall call;
        if (!call.beforeExit()) return;
        if (kind == StreamKind::All) {
            so->all = d.openStream(rate, capacity);
        } else {
            so->raw = d.openRawStream(rate, capacity);
        }
    });
    if (so->all || so->raw) return so;
    // Both pointers are empty in either case, so the exit flag decides which message is raised.
    if (exitState().exiting.load())
        throw std::runtime_error("the interpreter is exiting: no reader starts");
    throw std::runtime_error(kind == StreamKind::All ? "the async reader already runs"
                                                     : "the raw async reader already runs");
}

// Shared by close() and the end of a with block. It closes the stream but keeps the object, so the
// queue can still be emptied.
void closeStream(StreamObject& so) {
    stopping([&] { so.visit([](auto& s) { s.close(); }); });
}

// The sample types are bound before Stream so that they are known when the first sample is cast.
// The helper module is imported before Stream exists, so on its first import its top-level code
// cannot rely on that class.
void registerStream(py::module_& m) {
    // Samples with time, as the streams deliver them.
    bindSample<orvane::AllDataSample>(m, "AllDataSample",
                                      "An AllData with the time it was read (from a stream).");
    bindSample<orvane::RawSample>(m, "RawSample",
                                  "A RawSensorData with the time it was read (from a stream).");

    // The asynchronous iterator's step is written in Python (orvane/_stream_async.py).
    const py::object anextSample = py::module_::import("orvane._stream_async").attr("anext_sample");

    // The release tag makes pybind11 drop the GIL before it destroys the object, so a
    // StreamObject's destructor must not use Python.
    py::class_<StreamObject> stream(
        m, "Stream", py::release_gil_before_calling_cpp_dtor(),
        "Samples pulled from a device's reader (BNO055.stream). When the queue is full the oldest "
        "sample is dropped and counted in the next sample's `missed`. Iterating ends when the "
        "stream ends: closed, the reader stopped or the device closed or destroyed. Several "
        "consumers (threads, or tasks of one or more event loops) may take from one stream: "
        "each sample goes to one of them, and its end reaches all of them.");
    // __iter__ and __aiter__ return the same object, so a second loop over a stream goes on where
    // the first stopped and does not start again.
    stream
        .def("pop", &popObject, py::arg("timeout") = py::none(),
             "The next sample, waiting up to `timeout` seconds (None: until one comes or the "
             "stream ends; 0: no wait), with the GIL released. None on time-out or at the end.")
        .def(
            "__iter__", [](py::object self) { return self; },
            "The stream itself: `for sample in stream` waits for each sample.")
        .def(
            "__next__",
            [](StreamObject& so) {
                // Without a timeout, None can mean just one thing, that the stream has ended. With
                // a timeout a quiet spell would also give None and end the loop early.
                py::object got = popObject(so, std::nullopt);
                if (got.is_none()) throw py::stop_iteration();
                return got;
            },
            "The next sample; StopIteration once the stream has ended and is empty.")
        .def(
            "__aiter__", [](py::object self) { return self; },
            "The stream itself: `async for sample in stream` waits on fileno() in the running "
            "loop.")
        .def(
            "__anext__", [anextSample](py::object self) { return anextSample(self); },
            "An awaitable of the next sample (StopAsyncIteration at the end). Tasks of one loop "
            "waiting on the same stream take turns.")
        .def(
            "__enter__", [](py::object self) { return self; },
            "The stream itself: leaving the block closes it.")
        .def(
            "__exit__",
            [](StreamObject& so, const py::args&) {
                // Closes whether or not the block raised; the exception details Python passes are
                // taken as args and ignored.
                closeStream(so);
                return false;
            },
            "close(); an exception in the block is not suppressed.")
        .def("close", &closeStream,
             "Stop the reader feeding the stream; samples already queued can still be taken. "
             "Idempotent.")
        .def(
            "fileno", [](StreamObject& so) { return so.visit([](auto& s) { return s.fd(); }); },
            "A descriptor readable exactly while samples wait or the stream has ended, for "
            "select, poll and asyncio. Owned by the stream: only wait on it.")
        .def_property_readonly(
            "ended", [](StreamObject& so) { return so.visit([](auto& s) { return s.ended(); }); },
            "True once the reader no longer feeds the stream.")
        .def_property_readonly(
            "dropped",
            [](StreamObject& so) { return so.visit([](auto& s) { return s.dropped(); }); },
            "Samples dropped by a full queue since the stream opened.")
        .def_property_readonly(
            "kind", [](StreamObject& so) { return so.all ? "all" : "raw"; },
            "'all' (AllDataSample) or 'raw' (RawSample).")
        .def_property_readonly(
            "max_latency",
            [](const StreamObject& so) {
                // Gives the value in force and not the one asked for: a stream opened with
                // max_latency=0.25 reports 0.1.
                return std::chrono::duration<double>(so.maxLatency).count();
            },
            "Seconds a sample may wait before the consumer wakes for it (0: no wait).")
        .def("read_numpy", &readNumpy, py::arg("n"), py::arg("timeout") = py::none(),
             "Up to `n` samples as a dict of NumPy arrays, one row per sample (fewer when "
             "`timeout` seconds pass or the stream ends): 't' (float64, s since the first sample "
             "taken from this stream), 'timestamp_ns' (int64), 'sequence' (uint64), 'missed' "
             "(uint32), 'accel', 'mag', 'gyro' ((n, 3) float32) and, for kind 'all', 'quat' ((n, "
             "4) w x y z), 'euler', 'linear_accel', 'gravity' ((n, 3) float32) and 'temp' "
             "(int8). Needs NumPy (ImportError saying what to install otherwise).");
    deallocInGilFreeSection(stream);  // closing the stream waits for its reader
}

void registerStreamMethods(py::class_<Device>& device) {
    device
        .def(
            "stream",
            [](Device& d, double rate, const std::string& kind, size_t capacity,
               double maxLatency) {
                // streamKind runs before openStream is entered, so a wrong kind raises ValueError
                // with no reader started. The returned unique_ptr passes ownership to Python, and
                // the stream closes when that object goes away.
                return openStream(d, rate, streamKind(kind), capacity, maxLatency);
            },
            py::arg("rate_hz"), py::arg("kind") = "all", py::arg("capacity") = 1024, py::kw_only(),
            py::arg("max_latency") = 0.0,
            "Start the async reader (kind 'all': AllDataSample) or the raw reader ('raw': "
            "RawSample) at rate_hz Hz feeding a new Stream that queues up to `capacity` samples "
            "(0 is taken as 1; the queue is allocated whole, so more than 1048576 raises "
            "ValueError naming that maximum). Raises RuntimeError when that reader already runs. "
            "`max_latency` (seconds, at most 0.1): how long a sample may wait before the "
            "consumer wakes for it; 0 wakes for each one. A few milliseconds lets pop, "
            "iteration and read_numpy take the samples of that span with one wake-up, for much "
            "less CPU at high rates; keep `capacity` above rate_hz * max_latency.")
        .def(
            "record",
            [](Device& d, double seconds, double rate, const std::string& kind) {
                // Takes the same kind names as stream and needs the same reader free, so it cannot
                // run beside an open stream of that kind.
                return record(d, seconds, rate, streamKind(kind));
            },
            py::arg("seconds"), py::arg("rate_hz"), py::arg("kind") = "all",
            "Stream for `seconds` at rate_hz Hz and return what came as Stream.read_numpy "
            "does. Needs NumPy; raises RuntimeError when that reader already runs.");
}

}  // namespace orvane::python
