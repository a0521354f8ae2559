// Samples as columns of NumPy arrays: Stream.read_numpy and BNO055.record. NumPy is optional:
// the module works without it, and only these need it.
#pragma once

#include "device.hpp"
#include "stream.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

namespace orvane::python {

namespace py = pybind11;

// Up to `n` samples, waiting up to `timeout` seconds, as a dict of columns (Stream.read_numpy).
py::dict readNumpy(StreamObject& so, size_t n, std::optional<double> timeout);

// A recording of `seconds` at `rate` Hz from the kind's reader, as read_numpy's columns
// (BNO055.record).
py::dict record(Device& d, double seconds, double rate, StreamKind kind);

}  // namespace orvane::python
