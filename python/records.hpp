// The records and enums of the library as Python values: OpMode, the axis placements, Vector3,
// Quaternion, CalibrationStatus, Diagnostics, RawSensorData, AllData and to_euler_degrees.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::python {

namespace py = pybind11;

void registerRecords(py::module_& m);

}  // namespace orvane::python
