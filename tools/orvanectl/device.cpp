#include "tools/orvanectl/device.hpp"

#include "tools/orvanectl/terminal.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

namespace orvanectl {

namespace {

using orvane::BNO055;
using orvane::LogLevel;

std::string busDescription(const Options& o) {
    if (o.serial()) return format("serial port %s at %d baud", o.device().c_str(), o.baud);
    return format("address 0x%02X on %s", o.address, o.device().c_str());
}

std::string groupName(gid_t gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

void installLogger(BNO055& imu, LogLevel minLevel) {
    imu.setLogger([minLevel](LogLevel level, std::string_view message) {
        if (level < minLevel) return;
        const char* tag = "error";
        switch (level) {
            case LogLevel::Debug: tag = "debug"; break;
            case LogLevel::Info: tag = "info"; break;
            case LogLevel::Warning: tag = "warning"; break;
            case LogLevel::Error: tag = "error"; break;
        }
        writeStderrLine(std::string(tag) + ": " + std::string(message));
    });
}

}  // namespace

std::optional<std::string> deviceNodeProblem(const Options& o) {
    const std::string path = o.device();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error != ENOENT) return path + ": " + errnoText(error);
        if (o.serial()) return path + " does not exist: is the serial adapter plugged in?";
        return path +
               " does not exist: enable the I2C bus (on a Raspberry Pi: dtparam=i2c_arm=on) and "
               "load the i2c-dev module (modprobe i2c-dev)";
    }
    if (!S_ISCHR(st.st_mode)) return path + " is not a character device";
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        return path + " is not readable and writable by this user: add the user to group '" +
               groupName(st.st_gid) + "' (then log in again), or run as root";
    }
    return std::nullopt;
}

std::string chipNotFoundMessage(const Options& o) {
    if (o.serial()) {
        return "no BNO055 answered on " + busDescription(o) +
               ": check power, TX/RX (crossed), the baud rate, and that the board is strapped for "
               "its serial interface";
    }
    return "no BNO055 answered at " + busDescription(o) +
           ": check power, wiring and the address (0x28, or 0x29 when the address pin is high)";
}

BNO055 makeDevice(const Options& o) {
    auto make = [&o] {
        if (!o.serial()) return BNO055(o.address, o.device());
        BNO055::UARTConfig config;
        config.port = *o.uartPort;
        config.baud = o.baud;
        return BNO055(config);
    };
    BNO055 imu = make();
    installLogger(imu, o.minLevel);
    return imu;
}

void bringUp(BNO055& imu, const Options& o) {
    if (imu.begin(o.mode)) return;
    if (std::optional<std::string> problem = deviceNodeProblem(o)) throw Failure(*problem);
    throw Failure(chipNotFoundMessage(o));
}

BNO055 openChip(const Options& o) {
    BNO055 imu = makeDevice(o);
    bringUp(imu, o);
    return imu;
}

}  // namespace orvanectl
