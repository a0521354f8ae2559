// Restore a saved calibration, or wait for the chip to calibrate and save it.
//   calibration FILE [PORT]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node
#include "open_device.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: calibration FILE [PORT]\n");
        return 2;
    }
    const std::string file = argv[1];
    auto imu = openDevice(argc > 2 ? argv[2] : "/dev/ttyUSB0");
    if (!imu) return 1;
    imu->setLogger([](orvane::LogLevel, std::string_view) {});  // quiet: this prints its own
    if (!imu->begin(orvane::OpMode::NDOF)) return 1;

    if (imu->loadCalibrationFile(file)) {
        std::printf("restored calibration from %s\n", file.c_str());
        return 0;
    }
    std::printf("calibrating: keep still, then turn through six orientations and a figure eight\n");
    for (int tries = 0; tries < 600; ++tries) {
        bool full = false;
        try {
            full = imu->getCalibrationStatus().isFullyCalibrated();
        } catch (const orvane::IMUError&) {  // a failed read: try again
        }
        if (full) {
            if (!imu->saveCalibrationFile(file)) return 1;
            std::printf("saved calibration to %s\n", file.c_str());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 1;
}
