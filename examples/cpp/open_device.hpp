// The examples take one path: a serial port, or an i2c-dev node (/dev/i2c-N, chip at 0x28).
#pragma once

#include <orvane/bno055.hpp>

#include <cstdio>
#include <memory>
#include <string>

// The handle, or null, having said so, when no BNO055 answers on `path` within about a second.
inline std::unique_ptr<orvane::BNO055> openDevice(const std::string& path) {
    std::unique_ptr<orvane::BNO055> imu;
    if (path.rfind("/dev/i2c", 0) == 0) {
        imu = std::make_unique<orvane::BNO055>(orvane::kDefaultI2cAddress, path);
    } else {
        orvane::BNO055::UARTConfig serial;
        serial.port = path;
        imu = std::make_unique<orvane::BNO055>(serial);
    }
    if (imu->probe() != orvane::kChipId) {
        std::fprintf(stderr,
                     "no BNO055 answers on %s: connect one, or run orvane-sim and pass the port "
                     "it prints\n",
                     path.c_str());
        return nullptr;
    }
    return imu;
}
