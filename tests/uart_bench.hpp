// The serial bus fixture shared by the serial tests.
#pragma once

#include "sim_device.hpp"

#include "sim/uart_pty.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <mutex>
#include <vector>

namespace orvane::test {

// A handle's state on the serial bus to a simulated chip, on the virtual clock (the waits for
// serial answers themselves are real: they are poll() calls on the port).
struct UartBench : SimBench {
    sim::UartPty pty{chip};
    BNO055::Impl impl;

    explicit UartBench(BNO055::UARTConfig config = {}, sim::ChipOptions options = quickBootChip())
        : SimBench(options), impl(BusType::UART, withPort(config), 0, "", nullptr) {
        impl.logger = logger();
    }

    BNO055::UARTConfig withPort(BNO055::UARTConfig config) {
        config.port = pty.portPath();
        return config;
    }

    bool open() {
        std::lock_guard<std::mutex> lock(impl.busMutex);
        return impl.open_i2c();
    }

    termios settings() {
        termios tty{};
        EXPECT_EQ(::tcgetattr(impl.fd, &tty), 0);
        return tty;
    }

    int pendingInput() {
        int n = -1;
        ::ioctl(impl.fd, FIONREAD, &n);
        return n;
    }

    std::vector<std::vector<uint8_t>> frames(bool fromHost) {
        std::vector<std::vector<uint8_t>> out;
        for (const sim::WireRecord& r : pty.wire()) {
            if (r.fromHost == fromHost) out.push_back(r.bytes);
        }
        return out;
    }
};

}  // namespace orvane::test
