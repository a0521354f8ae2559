// Restore a saved calibration, or wait for the chip to calibrate and save it.
//   calibration FILE [PORT]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node
#include "open_device.hpp"

#include <sys/stat.h>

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
    // Checked first: a first run has no file yet, which is no error, and the file is never
    // written over something that is not one (a device node given first by mistake).
    struct stat st {};
    const bool saved = ::stat(file.c_str(), &st) == 0;
    if (saved && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "calibration: %s is not a file (usage: calibration FILE [PORT])\n",
                     file.c_str());
        return 2;
    }
    auto imu = openDevice(argc > 2 ? argv[2] : "/dev/ttyUSB0");
    if (!imu) return 1;
    imu->setLogger([](orvane::LogLevel, std::string_view) {});  // quiet: this prints its own
    if (!imu->begin(orvane::OpMode::NDOF)) return 1;

    if (saved) {
        if (!imu->loadCalibrationFile(file)) return 1;
        std::printf("restored calibration from %s\n", file.c_str());
        return 0;
    }
    std::printf("no saved calibration yet: it will be saved once the chip is calibrated\n");
    std::printf(
        "calibrating: keep still, then turn through six orientations and a figure eight, "
        "until every level (sys, gyro, accel, mag) reaches 3, for up to 60 s; orvane-sim "
        "calibrates only when started with --calibration progress:SECONDS or full\n");
    std::fflush(stdout);
    orvane::CalibrationStatus levels;
    for (int tries = 0; tries < 600; ++tries) {
        try {
            levels = imu->getCalibrationStatus();
        } catch (const orvane::IMUError&) {  // a failed read: try again
        }
        if (levels.isFullyCalibrated()) {
            if (!imu->saveCalibrationFile(file)) return 1;
            std::printf("saved calibration to %s\n", file.c_str());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "not calibrated after 60 s (sys=%u gyro=%u accel=%u mag=%u)\n", levels.sys,
                 levels.gyro, levels.accel, levels.mag);
    return 1;
}
