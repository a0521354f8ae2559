// The chip's motion events in Python: the sources, their settings, the events, and the device's
// methods that configure the interrupt engine and read its events.
#pragma once

#include "device.hpp"

#include <orvane/bno055.hpp>

#include <pybind11/pybind11.h>

#include <vector>

namespace orvane::python {

namespace py = pybind11;

// The sources of a set, in the order of their bits.
std::vector<MotionSource> sourceList(MotionSources sources);

// MotionSource, the five source settings, InterruptConfig and MotionEvent.
void registerMotionEvents(py::module_& m);

// set_interrupt_config to stop_motion_event_reading.
void registerMotionEventMethods(py::class_<Device>& device);

}  // namespace orvane::python
