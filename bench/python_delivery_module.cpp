// orvane_bench: what the Python delivery benchmark needs beside the module `orvane`. A simulated
// chip on a simulated /dev/i2c-1 (umockdev; the process runs under umockdev-wrapper), and a
// handle on that bus whose async reader delivers to a C++ callback. The benchmark runs the same
// reader at the same rate on the same bus once into this callback and once into a Python
// callable through `orvane`, in one process, and compares the process CPU time per delivery.
#include "bench/bench_common.hpp"

#include "sim/chip.hpp"
#include "sim/i2c_dev.hpp"

#include <orvane/bno055.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;
using namespace orvane;

namespace {

struct SimBus {
    SimBus() : chip(clock), bus(chip) {}

    sim::SystemClock clock;
    sim::Chip chip;
    sim::I2cDevBus bus;
};

// The C++ side of the comparison. Its callback does what the Python one does: count.
class CppReader {
  public:
    explicit CppReader(const std::string& device) : imu_(orvane::kDefaultI2cAddress, device) {}

    bool start(double rateHz) {
        return imu_.startAsyncReading(rateHz, [this](const BNO055::AllData&) {
            deliveries_.fetch_add(1, std::memory_order_relaxed);
        });
    }
    void stop() { imu_.stopAsyncReading(); }
    // The raw reader, for the NumPy recording's reference.
    bool startRaw(double rateHz) {
        return imu_.startRawAsyncReading(rateHz, [this](const BNO055::RawSensorData&) {
            deliveries_.fetch_add(1, std::memory_order_relaxed);
        });
    }
    void stopRaw() { imu_.stopRawAsyncReading(); }
    // What imu.record(seconds, rate, kind="raw") does below NumPy: a raw stream drained into a
    // vector every 20 ms. The number of samples.
    size_t recordRaw(double seconds, double rateHz) {
        auto stream = imu_.openRawStream(rateHz, 1024);
        if (!stream) return 0;
        std::vector<RawSample> samples;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stream->popAvailable(samples);
        }
        stream->close();
        stream->popAvailable(samples);
        return samples.size();
    }
    uint64_t deliveries() const { return deliveries_.load(); }

  private:
    std::atomic<uint64_t> deliveries_{0};
    BNO055 imu_;  // last member: its reader is stopped before the counter goes
};

}  // namespace

PYBIND11_MODULE(orvane_bench, m) {
    using Release = py::call_guard<py::gil_scoped_release>;
    py::class_<SimBus>(m, "SimBus", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>(), Release())
        .def_property_readonly("device_path", [](SimBus& s) { return s.bus.devicePath(); })
        .def(
            "clear_logs",
            [](SimBus& s) {
                s.bus.clearCalls();
                s.chip.clearTransactions();
            },
            Release());
    py::class_<CppReader>(m, "CppReader", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<const std::string&>(), py::arg("device"), Release())
        .def("start", &CppReader::start, py::arg("rate_hz"), Release())
        .def("stop", &CppReader::stop, Release())
        .def("start_raw", &CppReader::startRaw, py::arg("rate_hz"), Release())
        .def("stop_raw", &CppReader::stopRaw, Release())
        .def("record_raw", &CppReader::recordRaw, py::arg("seconds"), py::arg("rate_hz"), Release())
        .def_property_readonly("deliveries", &CppReader::deliveries);
}
