// orvane_testsim: the simulated chip on a simulated /dev/i2c-N, for the Python tests. The chip
// and its bus live in C++ and never touch the interpreter, so the umockdev handler thread
// keeps serving whichever Python thread holds the GIL.
#include "sim/chip.hpp"
#include "sim/i2c_dev.hpp"
#include "sim/virtual_clock.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <string>
#include <thread>

namespace py = pybind11;
using namespace orvane;

namespace {

struct SimBus {
    SimBus(int bootMs, const std::string& script)
        : chip(clock, options(bootMs, script)), bus(chip) {}

    // `script`: scripted motion events as orvane-sim --script takes them (std::invalid_argument,
    // a ValueError, for a bad one).
    static sim::ChipOptions options(int bootMs, const std::string& script) {
        sim::ChipOptions o;
        o.bootTime = std::chrono::milliseconds(bootMs);
        if (!script.empty()) o.script = sim::MotionScript::parse(script);
        return o;
    }

    sim::SystemClock clock;
    sim::Chip chip;
    sim::I2cDevBus bus;
};

size_t count(sim::Chip& chip, sim::Op op, uint8_t reg) {
    size_t n = 0;
    for (const auto& t : chip.transactions())
        n += t.op == op && t.reg == reg;
    return n;
}

}  // namespace

PYBIND11_MODULE(orvane_testsim, m) {
    using Release = py::call_guard<py::gil_scoped_release>;
    py::class_<SimBus>(m, "SimBus")
        .def(py::init<int, std::string>(), py::arg("boot_ms") = 650, py::arg("script") = "",
             Release())
        .def_property_readonly("device_path", [](SimBus& s) { return s.bus.devicePath(); })
        .def_property_readonly("testbed_root", [](SimBus& s) { return s.bus.testbedRoot(); })
        .def(
            "set_absent", [](SimBus& s, bool absent) { s.chip.setAbsent(absent); }, Release())
        .def(
            "set_address_busy", [](SimBus& s, bool busy) { s.bus.setAddressBusy(busy); }, Release())
        .def(
            "set_self_test_failures",
            [](SimBus& s, uint8_t bits) { s.chip.setSelfTestFailures(bits); }, Release())
        .def(
            "set_system_error", [](SimBus& s, uint8_t code) { s.chip.setSystemError(code); },
            Release())
        .def(
            "set_calibration_status", [](SimBus& s, uint8_t v) { s.chip.setCalibrationStatus(v); },
            Release())
        .def(
            "offsets",
            [](SimBus& s) {
                const auto o = s.chip.offsets();
                return std::vector<int>(o.begin(), o.end());
            },
            Release())
        .def(
            "poke",
            [](SimBus& s, uint8_t page, uint8_t reg, uint8_t v) { s.chip.poke(page, reg, v); },
            Release())
        .def(
            "peek", [](SimBus& s, uint8_t page, uint8_t reg) { return s.chip.peek(page, reg); },
            Release())
        .def(
            "mode", [](SimBus& s) { return static_cast<int>(s.chip.effectiveMode()); }, Release())
        .def(
            "set_mode",
            [](SimBus& s, uint8_t mode) {
                // As a bus master would: write OPR_MODE and wait out the switch.
                s.chip.write(reg::OPR_MODE, &mode, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            },
            Release())
        .def(
            "set_corruption",
            [](SimBus& s, const std::string& pattern, double rate) {
                s.chip.setCorruption(*sim::corruptionNamed(pattern), rate);
            },
            py::arg("pattern"), py::arg("rate"), Release())
        .def(
            "transactions", [](SimBus& s) { return s.chip.transactions().size(); }, Release())
        .def(
            "clear_transactions", [](SimBus& s) { s.chip.clearTransactions(); }, Release())
        .def(
            "reads", [](SimBus& s, uint8_t reg) { return count(s.chip, sim::Op::Read, reg); },
            Release());

    // Thread states of this interpreter: one per Python thread, plus any a C++ thread keeps.
    m.def("thread_states", [] {
        int n = 0;
        for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); t;
             t = PyThreadState_Next(t))
            ++n;
        return n;
    });
}
