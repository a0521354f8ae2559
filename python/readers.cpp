// The device's callback readers: each calls a Python callable from its own thread, with the GIL
// taken for each delivery only (gil.hpp).
#include "device.hpp"

#include <cstdint>

namespace orvane::python {

// Three readers, each with a start and a stop method. A start passes startReader the record type
// its callback takes, the device, the callable and a lambda that calls the matching library
// method. A stop names the library method to call, so each start must be paired with its own stop.
void registerReaderMethods(py::class_<Device>& device) {
    device
        .def(
            "start_async_reading",
            [](Device& d, double rate, py::object callback) {
                // The template argument has to be the record the library method delivers, here
                // AllData, since the wrapped callback is made for that type.
                return startReader<BNO055::AllData>(
                    d, std::move(callback), [rate](auto& dev, auto cb) {
                        // rate is captured by value and cb is moved on, so the started reader owns
                        // its callback and refers to nothing in this call's frame.
                        return dev.startAsyncReading(rate, std::move(cb));
                    });
            },
            py::arg("rate_hz"), py::arg("callback"),
            "Start background async polling at rate_hz Hz. Callback(AllData) called from C++ "
            "thread with GIL held.")
        .def(
            "stop_async_reading", [](Device& d) { stopReader(d, &BNO055::stopAsyncReading); },
            "Stop the background async reading thread.")
        .def(
            "start_raw_async_reading",
            [](Device& d, double rate, py::object callback) {
                return startReader<BNO055::RawSensorData>(
                    d, std::move(callback), [rate](auto& dev, auto cb) {
                        return dev.startRawAsyncReading(rate, std::move(cb));
                    });
            },
            py::arg("rate_hz"), py::arg("callback"),
            "Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) "
            "called from C++ thread.")
        .def(
            "stop_raw_async_reading",
            [](Device& d) { stopReader(d, &BNO055::stopRawAsyncReading); },
            "Stop the background raw async reading thread.")
        .def(
            "start_interrupt_driven_reading",
            [](Device& d, int pin, py::object callback) {
                // Delivers the same record as the raw polling reader, but is started by a pin
                // number and has a separate stop method.
                return startReader<BNO055::RawSensorData>(
                    d, std::move(callback), [pin](auto& dev, auto cb) {
                        return dev.startInterruptDrivenReading(pin, std::move(cb));
                    });
            },
            py::arg("gpio_pin"), py::arg("callback"),
            "Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires "
            "on rising edge.")
        .def(
            "stop_interrupt_driven_reading",
            [](Device& d) { stopReader(d, &BNO055::stopInterruptDrivenReading); },
            "Stop the GPIO IRQ-driven reading thread.")
        .def(
            "set_reader_options",
            [](Device& d, int fifoPriority, int cpu, int64_t timerSlack) {
                // The three fields are all overwritten from the arguments, so a call replaces the
                // earlier options and does not merge with them. After
                // set_reader_options(fifo_priority=10), a call with cpu=2 alone sets the priority
                // back to 0 and the timer slack to -1.
                orvane::ReaderOptions o;
                o.fifoPriority = fifoPriority;
                o.cpu = cpu;
                o.timerSlack_ns = timerSlack;
                d.setReaderOptions(o);
            },
            py::kw_only(), py::arg("fifo_priority") = 0, py::arg("cpu") = -1,
            py::arg("timer_slack_ns") = -1,
            "Scheduling of the reader threads started afterwards: SCHED_FIFO priority 1..99 (0: "
            "the normal scheduler), the CPU to pin them to (-1: any), the timer slack in ns (0: "
            "the process default; -1: the library's 1 us). What the process may not use is left "
            "out with one warning per start; SCHED_FIFO needs CAP_SYS_NICE or root, or "
            "`ulimit -r`.");
}

}  // namespace orvane::python
