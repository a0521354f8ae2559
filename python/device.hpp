// The driver handle as Python sees it (class BNO055), and how its methods give the GIL up, start
// and stop readers while the exit rules of gil.hpp hold.
#pragma once

#include "gil.hpp"

#include <orvane/bno055.hpp>

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvane::python {

namespace py = pybind11;

// Last to run when a device or a stream is destroyed (a base, so after the driver's own
// teardown), just before pybind11 takes the GIL back: see parkIfTooLateForPython. Armed once the
// object is complete, since a constructor that throws runs it with the GIL held.
struct ParkIfTooLate {
    ~ParkIfTooLate() {
        if (armed) parkIfTooLateForPython();
    }
    bool armed = false;
};

// The driver handle as Python sees it, known to the exit hook for as long as it lives.
class Device : private ParkIfTooLate, public BNO055 {
  public:
    Device(uint8_t address, std::string_view device);
    // Runs without the GIL (release_gil_before_calling_cpp_dtor). A device the exit hook is
    // stopping stays until the hook is done with it.
    ~Device();

    bool pinned_ = false;  // by the exit hook; guarded by the registry mutex
};

// A device method bound to run as whileTheChipWorks; its arguments are converted before and
// its result after, with the GIL. The arguments are copies: a record passed by reference would
// otherwise be one another Python thread can change meanwhile.
template <bool NoExcept, class R, class... Args>
auto released(R (BNO055::*method)(Args...) noexcept(NoExcept)) {
    return [method](Device& d, std::decay_t<Args>... args) -> R {
        return whileTheChipWorks([&]() -> R { return (d.*method)(args...); });
    };
}

// Start and stop calls from Python, each counted as a reader call (see ExitState).
class ReaderCall {
  public:
    ReaderCall();
    ~ReaderCall();
    ReaderCall(const ReaderCall&) = delete;
    ReaderCall& operator=(const ReaderCall&) = delete;

    bool beforeExit() const { return beforeExit_; }

  private:
    bool beforeExit_;
};

// A start method: refused once the interpreter is exiting. This copy of the holder goes last,
// with the GIL held, so a refused start releases the callable there.
template <class Record, class Start>
bool startReader(Device& d, py::object callback, Start start) {
    auto holder = std::make_shared<CallableHolder>(std::move(callback));
    bool started = false;
    withoutGil([&] {
        ReaderCall call;
        started = call.beforeExit() && start(d, deliveryTo<Record>(holder));
    });
    return started;
}

// A call that stops readers (a stop method, close()): without the GIL, and after the exit hook
// began, never at the same time as the hook's own stops.
template <class Stop>
void stopping(Stop stop) {
    withoutGil([&] {
        ReaderCall call;
        if (call.beforeExit()) {
            stop();
            return;
        }
        std::lock_guard<std::mutex> lock(exitState().stopping);
        stop();
    });
}

void stopReader(Device& d, void (BNO055::*stop)());

// The class BNO055 with its bring-up, configuration, readout, calibration and power methods.
// The readers' methods come from registerReaderMethods, registerMotionEventMethods
// (motion_events.hpp) and registerStreamMethods (stream.hpp).
py::class_<Device> registerDevice(py::module_& m);

// The callback readers' start and stop methods and set_reader_options (readers.cpp).
void registerReaderMethods(py::class_<Device>& device);

}  // namespace orvane::python
