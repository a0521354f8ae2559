// The examples take one path: a serial port, or an i2c-dev node (/dev/i2c-N, chip at 0x28).
#pragma once

#include <orvane/bno055.hpp>

#include <memory>
#include <string>

inline std::unique_ptr<orvane::BNO055> openDevice(const std::string& path) {
    if (path.rfind("/dev/i2c", 0) == 0) return std::make_unique<orvane::BNO055>(0x28, path);
    orvane::BNO055::UARTConfig serial;
    serial.port = path;
    return std::make_unique<orvane::BNO055>(serial);
}
