/*
 * Binds the chip's motion interrupts to Python as value types and as methods on the Device class.
 * registerMotionEvents binds the source enum, then the settings of the five sources, then the
 * InterruptConfig that holds one of each, then the event record. InterruptConfig comes after the
 * five because its default arguments are built from them. registerMotionEventMethods adds the
 * calls that write and read these settings and that start and stop the event reader. sourceList
 * turns a set of bits into a list for the enum, the event and the status call alike.
 */
#include "motion_events.hpp"

#include "printed_forms.hpp"

#include <pybind11/stl.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>

namespace orvane::python {

namespace {

// The axes a source watches, as Python gives them: letters of "xyz", each at most once.
std::string axesText(const orvane::AxisSelection& a) {
    // The order is fixed, so axes set from 'zx' read back as 'xz'. With no axis watched the text
    // is empty, which axesFrom accepts.
    std::string text;
    if (a.x) text += 'x';
    if (a.y) text += 'y';
    if (a.z) text += 'z';
    return text;
}

// Starts from no axis and sets one flag per letter. The ValueError reaches Python from a
// constructor or from the axes setter.
orvane::AxisSelection axesFrom(const std::string& text) {
    orvane::AxisSelection a{false, false, false};
    for (char c : text) {
        // A null pointer means a character other than x, y or z (capitals included), and a flag
        // already true means a repeat. In 'xzx' the first two letters set a.x and a.z, then the
        // third finds a.x true and throws.
        bool* axis = c == 'x' ? &a.x : c == 'y' ? &a.y : c == 'z' ? &a.z : nullptr;
        if (!axis || *axis) {
            throw py::value_error("axes must be letters of 'xyz', each at most once, not '" + text +
                                  "'");
        }
        *axis = true;
    }
    return a;
}

std::string upper(const char* name) {
    std::string text(name);
    // toupper is defined for unsigned char values and EOF, so a negative char has to be cast
    // before the call.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// What every source record has: the enable and pin flags and the axes.
template <class Config>
void bindSourceFlags(py::class_<Config>& c) {
    // Config needs members named enabled, drivesPin and axes. The axes setter parses the whole
    // text before it assigns, so a refused text leaves the old axes in place.
    c.def_readwrite("enabled", &Config::enabled,
                    "The chip watches for it and records it in INT_STA (INT_EN).")
        .def_readwrite("drives_pin", &Config::drivesPin,
                       "It raises the INT pin, which stays high until released (INT_MSK).")
        .def_property(
            "axes", [](const Config& x) { return axesText(x.axes); },
            [](Config& x, const std::string& text) { x.axes = axesFrom(text); },
            "The axes watched: letters of 'xyz' such as 'xyz' or 'xz' (ValueError otherwise).");
}

}  // namespace

// Tests the bits from 0x01 to 0x80 in rising order. A bit that is set but has no name is left out,
// so a set of such bits alone gives an empty list.
std::vector<MotionSource> sourceList(MotionSources sources) {
    std::vector<MotionSource> out;
    // The counter has to be wider than a byte: after 0x80 the shift gives 0x100 and ends the loop,
    // while eight bits would wrap to 0 and loop forever.
    for (unsigned bit = 0x01; bit <= 0x80; bit <<= 1) {
        const auto s = static_cast<MotionSource>(bit);
        // The library names every source and only those.
        if (sources.contains(s) && std::strcmp(motionSourceName(s), "unknown") != 0)
            out.push_back(s);
    }
    return out;
}

// pybind11 builds default arguments and the type names in signatures at the moment of binding. A
// type used as a default must therefore be registered first or the import fails, and one
// registered late appears in the help under its C++ name.
void registerMotionEvents(py::module_& m) {
    // The chip's interrupt engine. The member names are the library's source names, upper-cased.
    py::enum_<MotionSource> motionSource(m, "MotionSource");
    // With all eight bits set, sourceList returns each source the library names, so the enum
    // follows the library. The upper-cased temporary lives until value() has returned.
    for (MotionSource s : sourceList(MotionSources{0xFF}))
        motionSource.value(upper(motionSourceName(s)).c_str(), s);
    motionSource.export_values();

    using orvane::AnyMotionConfig;
    using orvane::GyroAnyMotionConfig;
    using orvane::GyroHighRateConfig;
    using orvane::HighGConfig;
    using orvane::NoMotionConfig;
    // At 4 g one step is 4*1000/512 = 7.8125 mg, and 255 steps make 1992 mg, about 19.54 m/s². The
    // constructor and the setters store a number as given; set_interrupt_config is where ranges
    // are checked.
    py::class_<AnyMotionConfig> anyMotion(
        m, "AnyMotionConfig",
        "Accelerometer any-motion: the slope between samples 1/(2*bandwidth) apart above "
        "`threshold` on a watched axis for `samples` consecutive slope points.");
    anyMotion
        .def(py::init([](bool enabled, bool drivesPin, float threshold, int samples,
                         const std::string& axes) {
                 // Aggregate initialisation fills the members in the order the library declares
                 // them. The two neighbouring bools could be swapped without a compile error, so a
                 // change of that order must be followed here.
                 return AnyMotionConfig{enabled, drivesPin, threshold, samples, axesFrom(axes)};
             }),
             py::kw_only(), py::arg("enabled") = false, py::arg("drives_pin") = false,
             py::arg("threshold") = 0.0f, py::arg("samples") = 1, py::arg("axes") = "xyz")
        .def_readwrite("threshold", &AnyMotionConfig::threshold,
                       "m/s², in steps of range*1000/512 mg (0 to 19.54 at 4 g).")
        .def_readwrite("samples", &AnyMotionConfig::samples, "1 to 4.");
    bindSourceFlags(anyMotion);

    // One record serves two detectors: slow_motion selects whether duration or samples counts, and
    // the value not in use is still kept.
    py::class_<NoMotionConfig> noMotion(
        m, "NoMotionConfig",
        "Accelerometer no-motion (every watched axis below `threshold` for `duration`) or, with "
        "`slow_motion`, slow-motion (the slope above `threshold` for `samples` slope points). "
        "Shares its axes with any-motion on the chip.");
    noMotion
        .def(py::init([](bool enabled, bool drivesPin, bool slowMotion, float threshold,
                         float duration, int samples, const std::string& axes) {
                 return NoMotionConfig{enabled,  drivesPin, slowMotion,    threshold,
                                       duration, samples,   axesFrom(axes)};
             }),
             py::kw_only(), py::arg("enabled") = false, py::arg("drives_pin") = false,
             py::arg("slow_motion") = false, py::arg("threshold") = 0.0f,
             py::arg("duration") = 5.0f, py::arg("samples") = 1, py::arg("axes") = "xyz")
        .def_readwrite("slow_motion", &NoMotionConfig::slowMotion,
                       "False: no-motion; True: slow-motion.")
        .def_readwrite("threshold", &NoMotionConfig::threshold, "m/s², as for any-motion.")
        .def_readwrite("duration", &NoMotionConfig::duration,
                       "No-motion only: seconds, 1 to 16, 20 to 80 (step 4), 88 to 336 (step 8).")
        .def_readwrite("samples", &NoMotionConfig::samples, "Slow-motion only: 1 to 4.");
    bindSourceFlags(noMotion);

    // A step is twice that of any-motion: 4*2000/512 = 15.625 mg at 4 g. The duration is in
    // milliseconds, while that of no-motion is in seconds.
    py::class_<HighGConfig> highG(
        m, "HighGConfig",
        "Accelerometer high-g: the acceleration on a watched axis above `threshold` for "
        "`duration`.");
    highG
        .def(py::init([](bool enabled, bool drivesPin, float threshold, float duration,
                         const std::string& axes) {
                 return HighGConfig{enabled, drivesPin, threshold, duration, axesFrom(axes)};
             }),
             py::kw_only(), py::arg("enabled") = false, py::arg("drives_pin") = false,
             py::arg("threshold") = 0.0f, py::arg("duration") = 32.0f, py::arg("axes") = "xyz")
        .def_readwrite("threshold", &HighGConfig::threshold,
                       "m/s², in steps of range*2000/512 mg (0 to 39.07 at 4 g).")
        .def_readwrite("duration", &HighGConfig::duration, "ms, 2 to 512 in steps of 2.");
    bindSourceFlags(highG);

    py::class_<GyroAnyMotionConfig> gyroAnyMotion(
        m, "GyroAnyMotionConfig",
        "Gyroscope any-motion: the slope of the angular rate above `threshold` on a watched axis "
        "for `samples` slope points; it stays set for `awake_samples` samples.");
    gyroAnyMotion
        .def(py::init([](bool enabled, bool drivesPin, float threshold, int samples,
                         int awakeSamples, bool filtered, const std::string& axes) {
                 // samples and awakeSamples are neighbouring ints, and 8 and 16 are valid for
                 // both, so a swap could pass the compiler and the range check unnoticed.
                 return GyroAnyMotionConfig{enabled,      drivesPin, threshold,     samples,
                                            awakeSamples, filtered,  axesFrom(axes)};
             }),
             py::kw_only(), py::arg("enabled") = false, py::arg("drives_pin") = false,
             py::arg("threshold") = 0.0f, py::arg("samples") = 4, py::arg("awake_samples") = 8,
             py::arg("filtered") = true, py::arg("axes") = "xyz")
        .def_readwrite("threshold", &GyroAnyMotionConfig::threshold,
                       "rad/s, in steps of range/2000 deg/s (0 to 2.217 at 2000 deg/s).")
        .def_readwrite("samples", &GyroAnyMotionConfig::samples, "4, 8, 12 or 16.")
        .def_readwrite("awake_samples", &GyroAnyMotionConfig::awakeSamples, "8, 16, 32 or 64.")
        .def_readwrite("filtered", &GyroAnyMotionConfig::filtered, "False: the unfiltered rate.");
    bindSourceFlags(gyroAnyMotion);

    // The least threshold is not 0: at 2000 deg/s, k = 0 gives 62.26 deg/s or 1.087 rad/s, and k =
    // 31 gives 1999.76 deg/s or 34.9 rad/s. The default of 0 suits a source that is off; turning
    // it on calls for a threshold in range.
    py::class_<GyroHighRateConfig> gyroHighRate(
        m, "GyroHighRateConfig",
        "Gyroscope high-rate: |rate| on a watched axis above `threshold` for `duration`, "
        "cleared below threshold - hysteresis; the same settings on every watched axis.");
    gyroHighRate
        .def(py::init([](bool enabled, bool drivesPin, float threshold, float hysteresis,
                         float duration, bool filtered, const std::string& axes) {
                 return GyroHighRateConfig{enabled,  drivesPin, threshold,     hysteresis,
                                           duration, filtered,  axesFrom(axes)};
             }),
             py::kw_only(), py::arg("enabled") = false, py::arg("drives_pin") = false,
             py::arg("threshold") = 0.0f, py::arg("hysteresis") = 0.0f, py::arg("duration") = 65.0f,
             py::arg("filtered") = true, py::arg("axes") = "xyz")
        .def_readwrite("threshold", &GyroHighRateConfig::threshold,
                       "rad/s, (62.26 + 62.5*k)*range/2000 deg/s for k = 0 to 31 (1.087 to 34.9 "
                       "at 2000 deg/s).")
        .def_readwrite("hysteresis", &GyroHighRateConfig::hysteresis,
                       "rad/s, (62.26 + 62.5*h)*range/2000 deg/s for h = 0 to 3.")
        .def_readwrite("duration", &GyroHighRateConfig::duration, "ms, 2.5 to 640 in steps of 2.5.")
        .def_readwrite("filtered", &GyroHighRateConfig::filtered, "False: the unfiltered rate.");
    bindSourceFlags(gyroHighRate);

    // Holds its own copies of the five records. Reading a member gives Python a reference into
    // this object, so config.high_g.threshold = 20.0 changes config itself. The chip sees nothing
    // of it until set_interrupt_config is called.
    py::class_<orvane::InterruptConfig>(
        m, "InterruptConfig",
        "Every motion source of the chip. Thresholds convert with the sensor range in force (4 g "
        "and 2000 deg/s assumed in the fusion modes). A source that is neither enabled nor drives "
        "the pin is off: its values become the nearest settings instead of being refused.")
        .def(py::init([](const AnyMotionConfig& anyMotion, const NoMotionConfig& noMotion,
                         const HighGConfig& highG, const GyroAnyMotionConfig& gyroAnyMotion,
                         const GyroHighRateConfig& gyroHighRate) {
                 // Each default argument is one Python object made at registration and shared by
                 // later calls. The factory copies it, so changing one config's members does not
                 // alter the defaults of the next.
                 return orvane::InterruptConfig{anyMotion, noMotion, highG, gyroAnyMotion,
                                                gyroHighRate};
             }),
             py::kw_only(), py::arg("any_motion") = AnyMotionConfig{},
             py::arg("no_motion") = NoMotionConfig{}, py::arg("high_g") = HighGConfig{},
             py::arg("gyro_any_motion") = GyroAnyMotionConfig{},
             py::arg("gyro_high_rate") = GyroHighRateConfig{})
        .def_readwrite("any_motion", &orvane::InterruptConfig::anyMotion)
        .def_readwrite("no_motion", &orvane::InterruptConfig::noMotion)
        .def_readwrite("high_g", &orvane::InterruptConfig::highG)
        .def_readwrite("gyro_any_motion", &orvane::InterruptConfig::gyroAnyMotion)
        .def_readwrite("gyro_high_rate", &orvane::InterruptConfig::gyroHighRate);

    // Python cannot construct or change an event. Each access to sources builds a new list, so
    // editing that list leaves the event as it was.
    py::class_<orvane::MotionEvent>(m, "MotionEvent", "What INT_STA reported once.")
        .def_property_readonly(
            "sources", [](const orvane::MotionEvent& e) { return sourceList(e.sources); },
            "The sources that fired (never empty).")
        .def_readonly("timestamp_ns", &orvane::MotionEvent::timestamp_ns,
                      "When INT_STA was read, in ns of CLOCK_MONOTONIC (time.monotonic_ns()).")
        .def("__repr__", [](const orvane::MotionEvent& e) { return repr(e); });
}

// Needs the Device class already declared. The GPIO and the polling start feed the same motion
// event reader, so one of them runs at a time and stop_motion_event_reading ends either.
void registerMotionEventMethods(py::class_<Device>& device) {
    device
        .def("set_interrupt_config", released(&Device::setInterruptConfig), py::arg("config"),
             "Check every value, then record the settings (begin() and every reconnect write them "
             "back) and write them in one configuration window. Raises ValueError naming the "
             "field and the allowed range for a value its register cannot hold (nothing is "
             "written). False when the ranges could not be read or a write did not land.")
        .def(
            "get_interrupt_config",
            [](Device& d) {
                // The return type is spelled out because the two returns differ in type. On a
                // failed read the local record is dropped and Python gets None.
                return whileTheChipWorks([&]() -> std::optional<orvane::InterruptConfig> {
                    orvane::InterruptConfig config;
                    if (!d.getInterruptConfig(config)) return std::nullopt;
                    return config;
                });
            },
            "The settings the chip holds, in the same units (rounded to what its registers "
            "hold), or None when they cannot be read.")
        .def(
            "read_interrupt_status",
            [](Device& d) {
                // Because a read clears INT_STA, sources taken here are lost to a motion event
                // reader running at the same time, and the other way round.
                return sourceList(whileTheChipWorks([&] { return d.readInterruptStatus(); }));
            },
            "The sources that fired since INT_STA was last read (reading clears it). Raises "
            "RuntimeError(\"Failed to read INT_STA\") when it cannot be read.")
        .def("reset_interrupt", released(&Device::resetInterrupt),
             "Release the latched INT pin. False when the write did not land.")
        .def(
            "start_motion_event_reading",
            [](Device& d, int pin, py::object callback) {
                // The starter lambda receives the device and the callback to pass on, and its
                // result tells Python whether the reader started. It is generic because the
                // callback's type is chosen by startReader.
                return startReader<orvane::MotionEvent>(
                    d, std::move(callback), [pin](auto& dev, auto cb) {
                        return dev.startMotionEventReading(pin, std::move(cb));
                    });
            },
            py::arg("gpio_pin"), py::arg("callback"),
            "On each rising edge of sysfs GPIO gpio_pin: read INT_STA, release the pin and, when "
            "a source fired, call callback(MotionEvent) from a C++ thread with the GIL held. "
            "False when the motion event reader already runs or the pin's sysfs value file "
            "cannot be opened (logged).")
        .def(
            "start_motion_event_polling",
            [](Device& d, double rate, py::object callback) {
                return startReader<orvane::MotionEvent>(
                    d, std::move(callback), [rate](auto& dev, auto cb) {
                        return dev.startMotionEventPolling(rate, std::move(cb));
                    });
            },
            py::arg("rate_hz"), py::arg("callback"),
            "Read INT_STA rate_hz times a second and, when a source fired, release the pin and "
            "call callback(MotionEvent) from a C++ thread with the GIL held. False when the "
            "motion event reader already runs.")
        .def(
            "stop_motion_event_reading",
            [](Device& d) { stopReader(d, &BNO055::stopMotionEventReading); },
            "Stop the motion event reader.");
}

}  // namespace orvane::python
