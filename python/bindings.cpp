// The Python module `orvane`: the records, the enums and the device class.
//
// GIL rules: methods run with the GIL held, except the reader start and stop methods and the
// device's destruction, which release it so a reader waiting to deliver can finish. A reader
// thread takes the GIL only around converting one record and calling the callable, and keeps
// its Python thread state until it ends, so it must never be joined with the GIL held. Python
// reference counts change only with the GIL held.
#include <orvane/bno055.hpp>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace py = pybind11;
using orvane::BNO055;

namespace {

// --- Interpreter shutdown ----------------------------------------------------------------

// Set by the module's exit hook: from then on no reader calls into Python.
std::atomic<bool> interpreterExiting{false};
// Deliveries inside Python right now. Such a delivery may be destroying a device (a garbage
// collection during the call); the exit hook lets them finish before it stops any reader.
std::atomic<int> deliveriesInPython{0};

struct InPython {
    InPython() { ++deliveriesInPython; }
    ~InPython() { --deliveriesInPython; }
    InPython(const InPython&) = delete;
    InPython& operator=(const InPython&) = delete;
};

bool pythonGone() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// Reader threads keeping a Python thread state between deliveries (see KeptThreadState).
std::atomic<int> threadStatesKept{0};

// Keeps a reader thread's Python thread state from one delivery to the next. Without it every
// delivery creates one and destroys it again, which costs more than the call itself (3.11 maps
// and unmaps a frame stack each time). The state is dropped, with the GIL, when the thread
// ends; the exit hook waits for that, so no thread state outlives the hook. One that ends
// after finalisation began leaves its state to the interpreter, which frees every state.
class KeptThreadState {
  public:
    KeptThreadState() = default;
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;
    ~KeptThreadState() {
        if (!held_) return;
        if (!pythonGone()) {
            py::gil_scoped_acquire gil;
            gil.dec_ref();  // the destructor's own release then drops the state
        }
        --threadStatesKept;
    }

    // Called with the GIL taken by `gil`, on the thread that owns this object.
    void hold(py::gil_scoped_acquire& gil) {
        if (held_) return;
        gil.inc_ref();
        held_ = true;
        ++threadStatesKept;
    }

  private:
    bool held_ = false;
};

// One kept state per thread, whatever it delivers.
void keepThreadState(py::gil_scoped_acquire& gil) {
    static thread_local KeptThreadState kept;
    kept.hold(gil);
}

// A Python callable shared by every copy of a reader's callback. The last copy to go drops the
// reference with the GIL held, taking it if needed; after finalisation began it leaks the
// reference instead, since releasing it then would crash.
class CallableHolder {
  public:
    explicit CallableHolder(py::object callable) : callable_(std::move(callable)) {}
    ~CallableHolder() {
        if (!callable_) return;
        if (pythonGone()) {
            callable_.release();
            return;
        }
        py::gil_scoped_acquire gil;
        callable_ = py::object();
    }
    CallableHolder(const CallableHolder&) = delete;
    CallableHolder& operator=(const CallableHolder&) = delete;

    // One delivery: convert the record to a new Python object and call with it. A Python
    // exception from the callable is dropped, as is any failure to convert; forced unwinding of
    // a thread during finalisation is not caught here and ends the thread as it must.
    template <class Record>
    void deliver(const Record& record) const {
        if (interpreterExiting.load() || pythonGone()) return;
        py::gil_scoped_acquire gil;
        keepThreadState(gil);
        if (interpreterExiting.load()) return;
        InPython counted;
        try {
            callable_(py::cast(record));
        } catch (py::error_already_set&) {
        } catch (const std::exception&) {
        }
    }

  private:
    py::object callable_;
};

template <class Record>
std::function<void(const Record&)> deliveryTo(py::object callable) {
    auto holder = std::make_shared<CallableHolder>(std::move(callable));
    return [holder](const Record& record) { holder->deliver(record); };
}

// --- The device class -------------------------------------------------------------------

// The driver handle as Python sees it, known to the exit hook for as long as it lives.
class Device;
std::mutex devicesMutex;
std::unordered_set<Device*> devices;

class Device : public BNO055 {
  public:
    Device(uint8_t address, std::string_view device) : BNO055(address, device) {
        std::lock_guard<std::mutex> lock(devicesMutex);
        devices.insert(this);
    }
    ~Device() {
        std::lock_guard<std::mutex> lock(devicesMutex);
        devices.erase(this);
    }
};

// Registered with atexit: runs before finalisation, while every device still exists. Readers
// stop delivering first (the flag is set with the GIL held, so no delivery is in Python then,
// and every later one sees it once it has the GIL); deliveries already in Python finish; then
// each reader is stopped and joined with the GIL released. Last, reader threads that were not
// joined here (one whose device was destroyed from its own callback ends on its own) drop
// their thread states.
void stopAllReaders() {
    interpreterExiting.store(true);
    py::gil_scoped_release nogil;
    const auto waitFor = [](const std::atomic<int>& count) {
        while (count.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    waitFor(deliveriesInPython);
    {
        std::lock_guard<std::mutex> lock(devicesMutex);
        for (Device* d : devices) {
            d->stopAsyncReading();
            d->stopRawAsyncReading();
            d->stopInterruptDrivenReading();
        }
    }
    waitFor(threadStatesKept);
}

// The sensor offsets as Python passes them: whatever pybind11 converts to a 22-byte array (a
// sequence of 22 ints 0 to 255), and `bytes`, which it refuses as string-like.
struct SensorOffsets {
    std::array<uint8_t, 22> bytes{};
};

// --- Printed forms ---------------------------------------------------------------------

std::string f(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
    return text;
}

std::string triple(const orvane::Vector3& v) {
    return "(" + f(v.x) + "," + f(v.y) + "," + f(v.z) + ")";
}

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<SensorOffsets> {
    using ArrayCaster = make_caster<std::array<uint8_t, 22>>;
    PYBIND11_TYPE_CASTER(SensorOffsets, ArrayCaster::name);

    bool load(handle src, bool convert) {
        if (PyBytes_Check(src.ptr())) {
            if (PyBytes_GET_SIZE(src.ptr()) != static_cast<Py_ssize_t>(value.bytes.size()))
                return false;
            std::memcpy(value.bytes.data(), PyBytes_AS_STRING(src.ptr()), value.bytes.size());
            return true;
        }
        ArrayCaster array;
        if (!array.load(src, convert)) return false;
        value.bytes = cast_op<std::array<uint8_t, 22>&&>(std::move(array));
        return true;
    }
};

}  // namespace pybind11::detail

PYBIND11_MODULE(orvane, m) {
    m.doc() = "Python bindings for orvane-linux C++ library";

    py::enum_<orvane::OpMode>(m, "OpMode")
        .value("Config", orvane::OpMode::Config)
        .value("AccOnly", orvane::OpMode::AccOnly)
        .value("MagOnly", orvane::OpMode::MagOnly)
        .value("GyroOnly", orvane::OpMode::GyroOnly)
        .value("AccMag", orvane::OpMode::AccMag)
        .value("AccGyro", orvane::OpMode::AccGyro)
        .value("MagGyro", orvane::OpMode::MagGyro)
        .value("AMG", orvane::OpMode::AMG)
        .value("IMUPlus", orvane::OpMode::IMUPlus)
        .value("Compass", orvane::OpMode::Compass)
        .value("M4G", orvane::OpMode::M4G)
        .value("NDOF_FMC_Off", orvane::OpMode::NDOF_FMC_Off)
        .value("NDOF", orvane::OpMode::NDOF)
        .export_values();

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
                 return orvane::Vector3{x, y, z};
             }),
             py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f)
        .def_readwrite("x", &orvane::Vector3::x)
        .def_readwrite("y", &orvane::Vector3::y)
        .def_readwrite("z", &orvane::Vector3::z)
        .def("__repr__", [](const orvane::Vector3& v) {
            return "<Vector3 x=" + f(v.x) + " y=" + f(v.y) + " z=" + f(v.z) + ">";
        });

    py::class_<orvane::Quaternion>(m, "Quaternion")
        .def(py::init([](float w, float x, float y, float z) {
                 return orvane::Quaternion{w, x, y, z};
             }),
             py::arg("w") = 1.0f, py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f)
        .def_readwrite("w", &orvane::Quaternion::w)
        .def_readwrite("x", &orvane::Quaternion::x)
        .def_readwrite("y", &orvane::Quaternion::y)
        .def_readwrite("z", &orvane::Quaternion::z)
        .def("__repr__", [](const orvane::Quaternion& q) {
            return "<Quaternion w=" + f(q.w) + " x=" + f(q.x) + " y=" + f(q.y) + " z=" + f(q.z) +
                   ">";
        });

    py::class_<orvane::CalibrationStatus>(m, "CalibrationStatus")
        .def_readwrite("sys", &orvane::CalibrationStatus::sys)
        .def_readwrite("gyro", &orvane::CalibrationStatus::gyro)
        .def_readwrite("accel", &orvane::CalibrationStatus::accel)
        .def_readwrite("mag", &orvane::CalibrationStatus::mag)
        .def("is_fully_calibrated", &orvane::CalibrationStatus::isFullyCalibrated)
        .def("__repr__", [](const orvane::CalibrationStatus& s) {
            return "<CalibrationStatus sys=" + std::to_string(s.sys) +
                   " gyro=" + std::to_string(s.gyro) + " accel=" + std::to_string(s.accel) +
                   " mag=" + std::to_string(s.mag) + ">";
        });

    py::class_<orvane::Diagnostics>(m, "Diagnostics")
        .def_readwrite("write_failures", &orvane::Diagnostics::write_failures)
        .def_readwrite("read_failures", &orvane::Diagnostics::read_failures)
        .def_readwrite("reconnect_attempts", &orvane::Diagnostics::reconnect_attempts)
        .def("__repr__", [](const orvane::Diagnostics& d) {
            return "<Diagnostics write_failures=" + std::to_string(d.write_failures) +
                   " read_failures=" + std::to_string(d.read_failures) +
                   " reconnect_attempts=" + std::to_string(d.reconnect_attempts) + ">";
        });

    py::class_<BNO055::RawSensorData>(m, "RawSensorData")
        .def_readwrite("accel", &BNO055::RawSensorData::accel)
        .def_readwrite("mag", &BNO055::RawSensorData::mag)
        .def_readwrite("gyro", &BNO055::RawSensorData::gyro)
        .def("__repr__", [](const BNO055::RawSensorData& r) {
            return "<RawSensorData accel=" + triple(r.accel) + " mag=" + triple(r.mag) +
                   " gyro=" + triple(r.gyro) + ">";
        });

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
        .def("__repr__", [](const BNO055::AllData& d) {
            return "<AllData accel=" + triple(d.accel) + " temp=" + std::to_string(d.temp) + ">";
        });

    using ReleaseGil = py::call_guard<py::gil_scoped_release>;
    py::class_<Device>(m, "BNO055", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<uint8_t, std::string_view>(), py::arg("address") = 40,
             py::arg("device") = "/dev/i2c-1")
        .def("begin", &Device::begin, py::arg("mode") = orvane::OpMode::NDOF)
        .def("reset", &Device::reset)
        .def("set_mode", &Device::setMode, py::arg("mode"))
        .def("get_mode", &Device::getMode)
        .def("set_ext_crystal_use", &Device::setExtCrystalUse, py::arg("use_xtal"))
        .def("set_axis_remap", &Device::setAxisRemap, py::arg("config"),
             "Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or "
             "will auto-switch.")
        .def("set_axis_sign", &Device::setAxisSign, py::arg("sign"),
             "Set axis sign remapping (P0-P7 per datasheet Table 3-37).")
        .def("get_accelerometer", &Device::getAccelerometerNoexcept)
        .def("get_magnetometer", &Device::getMagnetometerNoexcept)
        .def("get_gyroscope", &Device::getGyroscopeNoexcept)
        .def("get_euler_angles", &Device::getEulerAnglesNoexcept)
        .def("get_linear_acceleration", &Device::getLinearAccelerationNoexcept)
        .def("get_gravity", &Device::getGravityNoexcept)
        .def("get_quaternion", &Device::getQuaternionNoexcept)
        .def("get_temperature", &Device::getTemperatureNoexcept)
        .def("get_raw_sensor_data", &Device::getRawSensorDataNoexcept)
        .def("get_all_data", &Device::getAllDataNoexcept,
             "Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C "
             "transactions vs reading sensors individually.")
        .def("get_calibration_status",
             [](Device& d) -> std::optional<orvane::CalibrationStatus> {
                 try {
                     return d.getCalibrationStatus();
                 } catch (const std::exception&) {
                     return std::nullopt;
                 }
             })
        .def("get_diagnostics", &Device::getDiagnostics)
        .def("save_calibration_file", &Device::saveCalibrationFile, py::arg("filepath"))
        .def("load_calibration_file", &Device::loadCalibrationFile, py::arg("filepath"))
        .def("enable_auto_calibration", &Device::enableAutoCalibration, py::arg("filepath"))
        .def("disable_auto_calibration", &Device::disableAutoCalibration)
        .def("get_sensor_offsets",
             [](Device& d) {
                 std::array<uint8_t, 22> offsets{};
                 if (!d.getSensorOffsets(offsets)) {
                     throw std::runtime_error("Failed to get sensor offsets");
                 }
                 return offsets;
             })
        .def(
            "set_sensor_offsets",
            [](Device& d, const SensorOffsets& data) { d.setSensorOffsets(data.bytes); },
            py::arg("data"))
        .def("enter_suspend_mode",
             [](Device& d) {
                 try {
                     d.enterSuspendMode();
                 } catch (const std::exception&) {
                 }
             })
        .def("enter_normal_mode",
             [](Device& d) {
                 try {
                     d.enterNormalMode();
                 } catch (const std::exception&) {
                 }
             })
        .def(
            "start_async_reading",
            [](Device& d, double rate, py::object callback) {
                return d.startAsyncReading(rate, deliveryTo<BNO055::AllData>(std::move(callback)));
            },
            py::arg("rate_hz"), py::arg("callback"), ReleaseGil(),
            "Start background async polling at rate_hz Hz. Callback(AllData) called from C++ "
            "thread with GIL held.")
        .def("stop_async_reading", &Device::stopAsyncReading, ReleaseGil(),
             "Stop the background async reading thread.")
        .def(
            "start_raw_async_reading",
            [](Device& d, double rate, py::object callback) {
                return d.startRawAsyncReading(
                    rate, deliveryTo<BNO055::RawSensorData>(std::move(callback)));
            },
            py::arg("rate_hz"), py::arg("callback"), ReleaseGil(),
            "Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) "
            "called from C++ thread.")
        .def("stop_raw_async_reading", &Device::stopRawAsyncReading, ReleaseGil(),
             "Stop the background raw async reading thread.")
        .def(
            "start_interrupt_driven_reading",
            [](Device& d, int pin, py::object callback) {
                return d.startInterruptDrivenReading(
                    pin, deliveryTo<BNO055::RawSensorData>(std::move(callback)));
            },
            py::arg("gpio_pin"), py::arg("callback"), ReleaseGil(),
            "Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires "
            "on rising edge.")
        .def("stop_interrupt_driven_reading", &Device::stopInterruptDrivenReading, ReleaseGil(),
             "Stop the GPIO IRQ-driven reading thread.");

    m.def("to_euler_degrees", &orvane::toEulerDegrees, py::arg("q"),
          "Convert Quaternion to Euler angles in degrees");

    py::module_::import("atexit").attr("register")(py::cpp_function(&stopAllReaders));
}
