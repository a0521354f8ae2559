/*
 * Exposes the BNO055 driver to Python as a class and ties each device to the state shared with
 * interpreter exit. A Python call goes through a wrapper or small lambda into the C++ method,
 * mostly with the GIL released, and failures come back as None, False, an exception or just a log
 * line, depending on the method. Construction enters the device in the registry of `exitState()`
 * and destruction takes it out, both under `registryMutex`. ReaderCall objects keep a count in
 * that same state, so that calls under way and the `exiting` flag can be weighed against each
 * other.
 */
#include "device.hpp"

#include "log_pump.hpp"
#include "sensor_offsets.hpp"

#include <pybind11/stl.h>

#include <array>
#include <exception>
#include <optional>
#include <stdexcept>

namespace orvane::python {

namespace {

// A power-mode method: without the GIL, its failures logged by the library, not raised.
auto loggedNotRaised(void (BNO055::*method)()) {
    // Returns a callable that pybind11 can bind as a method. The pointer is captured by value
    // because the callable outlives this function. The try sits inside the inner lambda, so a
    // `std::exception` ends there and Python gets None on success and failure alike; anything not
    // derived from `std::exception` still passes through.
    return [method](Device& d) {
        whileTheChipWorks([&] {
            try {
                (d.*method)();
            } catch (const std::exception&) {
            }
        });
    };
}

}  // namespace

// The BNO055 base is complete before this body runs, so the registry never lists a half-built
// device. If the base constructor throws, nothing has been registered and there is nothing to
// undo.
Device::Device(uint8_t address, std::string_view device) : BNO055(address, device) {
    setLogger(&routeLog);
    ExitState& s = exitState();
    {
        // Devices may be created and destroyed on several threads at once, and the set of devices
        // is shared by them all. The inner braces end the lock right after the insert.
        std::lock_guard<std::mutex> lock(s.registryMutex);
        s.devices.insert(this);
    }
    // Reached only once the insert has succeeded: an exception from it leaves the constructor
    // before this line.
    armed = true;
}

// Blocks for as long as the device is pinned. The base destructor runs only after this body, so
// whoever holds the pin still has a whole BNO055 to work with. It must not run on the thread that
// holds the pin, which would then wait for itself.
Device::~Device() {
    ExitState& s = exitState();
    std::unique_lock<std::mutex> lock(s.registryMutex);
    // The wait gives up `registryMutex` while it sleeps and holds it again whenever `pinned_` is
    // tested. Code that clears `pinned_` must do so under that mutex and then notify `unpinned`,
    // or this thread may sleep on.
    s.unpinned.wait(lock, [this] { return !pinned_; });
    // Still under the lock that saw `pinned_` false, so a thread that pins under `registryMutex`
    // cannot slip in between the test and the erase.
    s.devices.erase(this);
}

// Counts first and looks at `exiting` second. In the other order, an exit could begin between the
// two steps, find a count of zero and go ahead while this call also believed it was early enough.
ReaderCall::ReaderCall() {
    ExitState& s = exitState();
    ++s.readerCalls;
    beforeExit_ = !s.exiting.load();
    // Too late: the count is taken back at once. From 0 it goes to 1 and returns to 0, and
    // `beforeExit_` stays false to record that this object holds no count.
    if (!beforeExit_) --s.readerCalls;
}

ReaderCall::~ReaderCall() {
    // Only a count that was kept is given back. Without the test, a call refused during exit would
    // be subtracted twice, leaving the total one too low for the calls still running.
    if (beforeExit_) --exitState().readerCalls;
}

// Takes the stop method as a pointer, so one function serves every kind of reader, and goes
// through the same `stopping` wrapper as `close` and `__exit__` below.
void stopReader(Device& d, void (BNO055::*stop)()) {
    stopping([&] { (d.*stop)(); });
}

py::class_<Device> registerDevice(py::module_& m) {
    // The destructor can block on a pin, so pybind11 is told to drop the GIL before running it.
    // With the GIL held, a thread that needs it before it can unpin would never get there, and
    // both would hang.
    py::class_<Device> device(
        m, "BNO055", py::release_gil_before_calling_cpp_dtor(),
        "One BNO055 on an i2c-dev bus. A device may be used from several threads at once. Every "
        "method that touches the bus or waits on the chip releases the GIL for its whole length "
        "(a bring-up takes most of a second, a reconnect to a silent chip longer), so other "
        "threads and the readers' callbacks run meanwhile.");
    // Methods that need no adapting are bound through `released`; a lambda appears where a call
    // needs another wrapper, or its result or exception needs translating. The two
    // auto-calibration switches are bound as plain pointers and so run with the GIL held. The
    // optional results become None or a value through the casters in `pybind11/stl.h`.
    device
        .def(py::init<uint8_t, std::string_view>(), py::arg("address") = kDefaultI2cAddress,
             py::arg("device") = kDefaultI2cDevice,
             "A device for the chip at 7-bit `address` on the i2c-dev node `device`. Touches no "
             "bus: begin() opens it.")
        .def("begin", released(&Device::begin), py::arg("mode") = orvane::OpMode::NDOF,
             "Open the bus, detect, reset and initialise the chip, then enter `mode` (at least "
             "0.73 s). False when the bus cannot be opened, no BNO055 answers, or a write of the "
             "bring-up did not land (the log says which).")
        .def("reset", released(&Device::reset),
             "begin() again with the operation mode last set. False as for begin().")
        .def(
            "probe", [](Device& d) { return whileTheChipWorks([&] { return d.probe(); }); },
            "Check, within about a second, that a BNO055 answers: the CHIP_ID read (0xA0 for a "
            "BNO055), or None when nothing answered. Nothing is retried, counted, reconnected or "
            "reset.")
        .def(
            "close", [](Device& d) { stopping([&] { d.close(); }); },
            "Stop the readers and close the bus. The device stays usable: the next call opens "
            "the bus again.")
        .def(
            "__enter__", [](py::object self) { return self; },
            "The device itself: `with orvane.BNO055() as imu:` closes it on leaving.")
        .def(
            "__exit__",
            [](Device& d, const py::args&) {
                // Closes on a normal exit and on an exception alike; the exception details that
                // Python passes in `args` are not looked at.
                stopping([&] { d.close(); });
                return false;
            },
            "close(); an exception in the block is not suppressed.")
        .def("set_mode", released(&Device::setMode), py::arg("mode"),
             "Record and enter `mode`; waits 19 ms for Config, 7 ms otherwise. A write that "
             "fails is retried, counted and logged, not raised.")
        .def("get_mode", released(&Device::getMode),
             "The operation mode the chip reports. Raises RuntimeError(\"Failed to get "
             "OPR_MODE\") when it cannot be read.")
        .def("set_ext_crystal_use", released(&Device::setExtCrystalUse), py::arg("use_xtal"),
             "Clock the chip from the external crystal (True) or its own oscillator, in a "
             "configuration window. A write that fails is logged, not raised.")
        .def("set_axis_remap", released(&Device::setAxisRemap), py::arg("config"),
             "Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or "
             "will auto-switch.")
        .def("set_axis_sign", released(&Device::setAxisSign), py::arg("sign"),
             "Set axis sign remapping (P0-P7 per datasheet Table 3-37).")
        .def("get_accelerometer", released(&Device::getAccelerometerNoexcept),
             "Acceleration in m/s², or None when the read failed.")
        .def("get_magnetometer", released(&Device::getMagnetometerNoexcept),
             "Magnetic field in µT, or None when the read failed.")
        .def("get_gyroscope", released(&Device::getGyroscopeNoexcept),
             "Angular rate in rad/s, or None when the read failed.")
        .def("get_euler_angles", released(&Device::getEulerAnglesNoexcept),
             "Orientation as Euler angles in radians (x = roll, y = pitch, z = heading), or None "
             "when the read failed.")
        .def("get_linear_acceleration", released(&Device::getLinearAccelerationNoexcept),
             "Acceleration without gravity in m/s², or None when the read failed.")
        .def("get_gravity", released(&Device::getGravityNoexcept),
             "The gravity vector in m/s², or None when the read failed.")
        .def("get_quaternion", released(&Device::getQuaternionNoexcept),
             "Orientation as a unit quaternion, or None when the read failed.")
        .def("get_temperature", released(&Device::getTemperatureNoexcept),
             "The chip's temperature in whole °C, or None when the read failed.")
        .def("get_raw_sensor_data", released(&Device::getRawSensorDataNoexcept),
             "Acceleration (m/s²), magnetic field (µT) and angular rate (rad/s) from one 18-byte "
             "read, or None when the read failed.")
        .def("get_all_data", released(&Device::getAllDataNoexcept),
             "Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C "
             "transactions vs reading sensors individually. None when the read failed, or when "
             "the frame contradicted itself on two reads, or (fusion modes, once the bus garbled) "
             "no two reads agreed (bytes garbled on the bus; counted in "
             "Diagnostics.inconsistent_frames).")
        .def(
            "get_calibration_status",
            [](Device& d) {
                // The return type is spelled out because the two returns, a status and `nullopt`,
                // differ in type and could not be deduced.
                return whileTheChipWorks([&]() -> std::optional<orvane::CalibrationStatus> {
                    try {
                        return d.getCalibrationStatus();
                    } catch (const std::exception&) {
                        // A throwing read becomes None here, inside the lambda, in line with the
                        // sensor getters above.
                        return std::nullopt;
                    }
                });
            },
            "The four calibration levels, each 0 (none) to 3 (full), or None when they cannot "
            "be read.")
        .def(
            "get_diagnostics",
            // The counters share the bus lock, which a reconnect holds for a second or more.
            [](Device& d) { return whileTheChipWorks([&] { return d.getDiagnostics(); }); },
            "Failed writes, failed reads and reconnect attempts since the device was made. "
            "Never touches the bus.")
        .def("save_calibration_file", released(&Device::saveCalibrationFile), py::arg("filepath"),
             "Save the 22 offset bytes to `filepath`. False, with a log line saying why, on any "
             "failure (a path holding a NUL character included).")
        .def("load_calibration_file", released(&Device::loadCalibrationFile), py::arg("filepath"),
             "Write the first 22 bytes of `filepath` to the chip's offset registers. False, with "
             "a log line saying why, when the file cannot be read or is shorter.")
        .def("enable_auto_calibration", &Device::enableAutoCalibration, py::arg("filepath"),
             "begin() loads `filepath`, and the all-data reader saves the offsets there the "
             "first time the chip reports full calibration.")
        .def("disable_auto_calibration", &Device::disableAutoCalibration,
             "Turn automatic calibration off; the path is kept.")
        .def(
            "get_sensor_offsets",
            [](Device& d) {
                // Starts as zeros for the driver to fill. A false result leads to the throw, so
                // those zeros are not handed to Python as offsets after a failed read.
                std::array<uint8_t, 22> offsets{};
                if (!whileTheChipWorks([&] { return d.getSensorOffsets(offsets); })) {
                    throw std::runtime_error("Failed to get sensor offsets");
                }
                // Arrives in Python as a list of 22 ints rather than as bytes;
                // `set_sensor_offsets` accepts such a sequence, so the result can be passed
                // straight back.
                return offsets;
            },
            "The 22 offset bytes (registers 0x55..0x6A, in order), read in configuration mode. "
            "Raises RuntimeError(\"Failed to get sensor offsets\") when the read fails.")
        .def(
            "set_sensor_offsets",
            [](Device& d, const SensorOffsets& data) {
                // pybind11 builds `data` from the Python argument before this body starts, so an
                // argument it cannot convert raises without any write to the chip.
                whileTheChipWorks([&] { d.setSensorOffsets(data.bytes); });
            },
            py::arg("data"),
            "Write 22 offset bytes (a sequence of ints 0..255, bytes included) in configuration "
            "mode. A failed write is logged, not raised; the device writes them again after a "
            "reconnect.")
        .def("enter_suspend_mode", loggedNotRaised(&BNO055::enterSuspendMode),
             "Configuration mode, then suspend power mode. Failures are logged, not raised.")
        .def("enter_low_power_mode", loggedNotRaised(&BNO055::enterLowPowerMode),
             "Low-power mode: after the no-motion time only the accelerometer runs, until an "
             "any-motion wakes the rest; the settings are those of set_interrupt_config. "
             "Failures are logged, not raised.")
        .def("enter_normal_mode", loggedNotRaised(&BNO055::enterNormalMode),
             "Normal power mode, then the recorded operation mode. Failures are logged, not "
             "raised.");

    deallocInGilFreeSection(device);
    // The returned object is a handle to the same Python type, so methods the caller adds to it
    // appear on BNO055 too.
    return device;
}

}  // namespace orvane::python
