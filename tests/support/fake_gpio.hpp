// GPIO edges with real kernel POLLPRI events, without a GPIO subsystem. In private mount and UTS
// namespaces a tmpfs over /sys/class holds a fake gpio tree whose gpio17/value is a link to
// /proc/sys/kernel/hostname: every sethostname() raises POLLPRI on the open value file, once,
// and seek + read re-arms it, exactly as a sysfs GPIO edge does. Nothing outside the process
// sees these mounts or host names, but a host name change wakes pollers machine-wide: programs
// using this take ctest's hostname_edges lock.
#pragma once

#include "sim/chip.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvane::test {

inline const std::filesystem::path kGpio = "/sys/class/gpio";
inline constexpr int kFakeGpioPin = 17;

// Sets up the fake tree with pin 17 (export, unexport, gpio17/direction and edge as plain files).
// Call it first in main(), before any thread exists: unshare() affects only the calling thread.
// Returns why it could not (private namespaces need root), or "" when it could.
inline std::string setUpFakeGpio() {
    namespace fs = std::filesystem;
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
        return std::string("private namespaces refused (") + std::strerror(errno) + ")";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr) != 0) {
        return std::string("cannot mount a tmpfs over /sys/class (") + std::strerror(errno) + ")";
    }
    std::error_code ec;
    fs::create_directories(kGpio / "gpio17", ec);
    for (const char* file : {"export", "unexport", "gpio17/direction", "gpio17/edge"}) {
        std::ofstream(kGpio / file).flush();
    }
    fs::create_symlink("/proc/sys/kernel/hostname", kGpio / "gpio17/value", ec);
    if (ec) return "cannot create the fake gpio tree: " + ec.message();
    return "";
}

// One edge on every fake pin: a new host name.
inline void raiseGpioEdge() {
    static std::atomic<int> n{0};
    const std::string name = "edge" + std::to_string(++n);
    if (::sethostname(name.c_str(), name.size()) != 0) {
        ADD_FAILURE() << "sethostname: " << std::strerror(errno);
    }
}

// Wires the simulated chip's INT pin to the fake pins: each rising edge of it is an edge there,
// raised on the thread that advanced the chip.
inline void wireInterruptPin(sim::Chip& chip) {
    chip.onInterruptPin(raiseGpioEdge);
}

// True once this process holds a descriptor on a fake value file (a reader opened it).
inline bool gpioValueFileOpen() {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == "/proc/sys/kernel/hostname") return true;
    }
    return false;
}

}  // namespace orvane::test
