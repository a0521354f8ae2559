// The extension module orvane._core, which the package orvane (orvane/__init__.py) re-exports:
// registers what the other files of python/ define, in an order in which every type is known
// before a signature names it.
#include "columns.hpp"
#include "device.hpp"
#include "lifecycle.hpp"
#include "log_pump.hpp"
#include "motion_events.hpp"
#include "records.hpp"
#include "stream.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace orvane::python;

PYBIND11_MODULE(_core, m) {
    // Everything defined here is orvane's, as users import it: pybind11 takes a class's and a
    // function's __module__ from the scope's __module__, and signatures and help() then read
    // "orvane.BNO055" rather than "orvane._core.BNO055".
    m.attr("__module__") = "orvane";
    m.doc() = ORVANE_DESCRIPTION;

    registerRecords(m);
    registerMotionEvents(m);
    registerStream(m);
    py::class_<Device> device = registerDevice(m);
    registerReaderMethods(device);
    registerMotionEventMethods(device);
    registerStreamMethods(device);
    registerLogDestination(m);
    m.attr("__version__") = ORVANE_VERSION;
    registerLifecycleHooks();
}
