// The Python module `orvane`: registers what the other files of python/ define, in an order in
// which every type is known before a signature names it.
#include "python/columns.hpp"
#include "python/device.hpp"
#include "python/lifecycle.hpp"
#include "python/log_pump.hpp"
#include "python/motion_events.hpp"
#include "python/records.hpp"
#include "python/stream.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace orvane::python;

PYBIND11_MODULE(orvane, m) {
    m.doc() = "Python bindings for orvane-linux C++ library";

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
