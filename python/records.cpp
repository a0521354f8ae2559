/*
 * Registers the library's enums and plain data records with pybind11, so that values returned by
 * device calls, callbacks and streams arrive in Python as typed objects. The enums come first,
 * then Vector3 and Quaternion, then the records that contain them, and last a conversion function
 * that takes a Quaternion. Each record's printed form comes from the repr overload for its type.
 * This has to run before such a record is handed to Python, since pybind11 cannot convert an
 * unregistered type.
 */
#include "records.hpp"

#include "printed_forms.hpp"

#include <orvane/bno055.hpp>

#include <pybind11/stl.h>

#include <cstdint>

namespace orvane::python {

void registerRecords(py::module_& m) {
    // The members in code order, from the one table of mode names; stubtest checks the type
    // stub (orvane-stubs) against the module this builds.
    py::enum_<orvane::OpMode> opMode(m, "OpMode");
    // The loop ends at the first code for which modeName returns null, so the codes must run from
    // 0 without a gap; a mode after a gap would not be bound. The names become the Python member
    // names as they stand.
    for (uint8_t code = 0; const char* name = orvane::modeName(orvane::OpMode{code}); ++code)
        opMode.value(name, orvane::OpMode{code});
    opMode.export_values();

    py::enum_<orvane::AxisMapConfig>(m, "AxisMapConfig")
        .value("P0", orvane::AxisMapConfig::P0)
        .value("P1", orvane::AxisMapConfig::P1)
        .value("P2", orvane::AxisMapConfig::P2)
        .value("P3", orvane::AxisMapConfig::P3)
        .value("P4", orvane::AxisMapConfig::P4)
        .value("P5", orvane::AxisMapConfig::P5)
        .value("P6", orvane::AxisMapConfig::P6)
        .value("P7", orvane::AxisMapConfig::P7)
        .export_values();

    py::enum_<orvane::AxisMapSign>(m, "AxisMapSign")
        .value("P0", orvane::AxisMapSign::P0)
        .value("P1", orvane::AxisMapSign::P1)
        .value("P2", orvane::AxisMapSign::P2)
        .value("P3", orvane::AxisMapSign::P3)
        .value("P4", orvane::AxisMapSign::P4)
        .value("P5", orvane::AxisMapSign::P5)
        .value("P6", orvane::AxisMapSign::P6)
        .value("P7", orvane::AxisMapSign::P7)
        .export_values();

    py::class_<orvane::Vector3>(m, "Vector3")
        .def(py::init([](float x, float y, float z) {
                 // A factory is used because the record is filled by aggregate initialisation, in
                 // the order its members are declared.
                 return orvane::Vector3{x, y, z};
             }),
             py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f)
        .def_readwrite("x", &orvane::Vector3::x)
        .def_readwrite("y", &orvane::Vector3::y)
        .def_readwrite("z", &orvane::Vector3::z)
        .def("__repr__", [](const orvane::Vector3& v) { return repr(v); });

    // The default is w = 1 with the rest 0, the identity rotation; four zeros would not describe a
    // rotation.
    py::class_<orvane::Quaternion>(m, "Quaternion")
        .def(py::init([](float w, float x, float y, float z) {
                 return orvane::Quaternion{w, x, y, z};
             }),
             py::arg("w") = 1.0f, py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f)
        .def_readwrite("w", &orvane::Quaternion::w)
        .def_readwrite("x", &orvane::Quaternion::x)
        .def_readwrite("y", &orvane::Quaternion::y)
        .def_readwrite("z", &orvane::Quaternion::z)
        .def("__repr__", [](const orvane::Quaternion& q) { return repr(q); });

    // No constructor is bound, so Python code gets this record from the library and cannot create
    // one; the same holds for Diagnostics and RawSensorData. The fields stay writable, which
    // changes just the Python object.
    py::class_<orvane::CalibrationStatus>(m, "CalibrationStatus")
        .def_readwrite("sys", &orvane::CalibrationStatus::sys)
        .def_readwrite("gyro", &orvane::CalibrationStatus::gyro)
        .def_readwrite("accel", &orvane::CalibrationStatus::accel)
        .def_readwrite("mag", &orvane::CalibrationStatus::mag)
        .def("is_fully_calibrated", &orvane::CalibrationStatus::isFullyCalibrated)
        .def("__repr__", [](const orvane::CalibrationStatus& s) { return repr(s); });

    py::class_<orvane::Diagnostics>(m, "Diagnostics")
        .def_readwrite("write_failures", &orvane::Diagnostics::write_failures)
        .def_readwrite("read_failures", &orvane::Diagnostics::read_failures)
        .def_readwrite("reconnect_attempts", &orvane::Diagnostics::reconnect_attempts)
        .def_readwrite("inconsistent_frames", &orvane::Diagnostics::inconsistent_frames)
        .def_readwrite("overruns_retried", &orvane::Diagnostics::overruns_retried)
        .def_readwrite("configurations_restored", &orvane::Diagnostics::configurations_restored)
        .def("__repr__", [](const orvane::Diagnostics& d) { return repr(d); });

    // Reading accel, mag or gyro gives a reference into the record, so r.accel.x = 1 changes r.
    // Assigning a whole Vector3 copies its values. The reference also keeps the record alive while
    // Python holds it.
    py::class_<BNO055::RawSensorData>(m, "RawSensorData")
        .def_readwrite("accel", &BNO055::RawSensorData::accel)
        .def_readwrite("mag", &BNO055::RawSensorData::mag)
        .def_readwrite("gyro", &BNO055::RawSensorData::gyro)
        .def("__repr__", [](const BNO055::RawSensorData& r) { return repr(r); });

    // Can be created empty from Python and filled field by field, unlike RawSensorData.
    py::class_<BNO055::AllData>(m, "AllData")
        .def(py::init<>())
        .def_readwrite("accel", &BNO055::AllData::accel)
        .def_readwrite("mag", &BNO055::AllData::mag)
        .def_readwrite("gyro", &BNO055::AllData::gyro)
        .def_readwrite("euler", &BNO055::AllData::euler)
        .def_readwrite("linear_accel", &BNO055::AllData::linear_accel)
        .def_readwrite("gravity", &BNO055::AllData::gravity)
        .def_readwrite("quat", &BNO055::AllData::quat)
        .def_readwrite("temp", &BNO055::AllData::temp)
        .def("__repr__", [](const BNO055::AllData& d) { return repr(d); });

    m.def("to_euler_degrees", &orvane::toEulerDegrees, py::arg("q"),
          "Convert Quaternion to Euler angles in degrees");
}

}  // namespace orvane::python
