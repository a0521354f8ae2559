// The serial bus fixture shared by the serial tests.
#pragma once

#include "internal/unique_fd.hpp"
#include "tests/support/sim_device.hpp"

#include "sim/uart_pty.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

// Write zeros to a non-blocking descriptor on a port until the line takes no more. A pty moves
// bytes between its buffers in the background, so a line that refused a write may take more a
// moment later: full means nothing more went in after a pause.
inline size_t fillLineThrough(int fd) {
    const uint8_t zeros[256] = {};
    size_t total = 0;
    for (;;) {
        size_t round = 0;
        ssize_t n;
        while ((n = ::write(fd, zeros, sizeof zeros)) > 0)
            round += static_cast<size_t>(n);
        EXPECT_EQ(errno, EAGAIN);
        total += round;
        if (round == 0) return total;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The host end of the line without the driver: raw, non-blocking, hand-built frames.
struct RawPort {
    orvane::UniqueFd file;
    explicit RawPort(const std::string& path)
        : file(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        EXPECT_TRUE(file.valid());
        termios tty{};
        ::tcgetattr(fd(), &tty);
        ::cfmakeraw(&tty);
        ::tcsetattr(fd(), TCSANOW, &tty);
    }
    int fd() const { return file.get(); }

    // Everything that arrives within `window`, or as soon as `enough` bytes have.
    std::vector<uint8_t> collect(std::chrono::milliseconds window, size_t enough = SIZE_MAX) {
        std::vector<uint8_t> bytes;
        const auto end = std::chrono::steady_clock::now() + window;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || bytes.size() >= enough) return bytes;
            pollfd p{fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t chunk[256];
            const ssize_t n = ::read(fd(), chunk, sizeof chunk);
            if (n > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        }
    }

    std::vector<uint8_t> request(const std::vector<uint8_t>& frame,
                                 std::chrono::milliseconds window = 100ms,
                                 size_t enough = SIZE_MAX) {
        ::tcflush(fd(), TCIFLUSH);
        EXPECT_EQ(::write(fd(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        return collect(window, enough);
    }

    // Sends `frame` and waits for one whole answer (EE and a status, or BB, a length and that
    // many bytes), for up to 2 s: the simulator answers at once, but a loaded machine may not
    // run it for a while.
    std::vector<uint8_t> answer(const std::vector<uint8_t>& frame) {
        std::vector<uint8_t> bytes = request(frame, 2000ms, 2);
        if (bytes.size() >= 2 && bytes[0] == 0xBB && bytes.size() < size_t(2) + bytes[1]) {
            const std::vector<uint8_t> rest = collect(2000ms, 2 + bytes[1] - bytes.size());
            bytes.insert(bytes.end(), rest.begin(), rest.end());
        }
        return bytes;
    }
};

// A handle's state on the serial bus to a simulated chip, on the virtual clock (the waits for
// serial answers themselves are real: they are poll() calls on the port).
struct UartBench : SimBench {
    sim::UartPty pty{chip};
    Impl impl;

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

    // Fill the line towards the chip through a second descriptor on the port (meant for a
    // front end that stopped listening). Returns the bytes written.
    size_t fillLine() {
        const int filler =
            ::open(pty.portPath().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(filler, 0);
        const size_t written = fillLineThrough(filler);
        ::close(filler);
        return written;
    }

    std::vector<std::vector<uint8_t>> frames(bool fromHost) {
        std::vector<std::vector<uint8_t>> out;
        for (const sim::WireRecord& r : pty.wire()) {
            if (r.fromHost == fromHost) out.push_back(r.bytes);
        }
        return out;
    }
};

// A public handle on the serial line to a simulated chip, on the virtual clock.
struct UartHandle {
    sim::VirtualClock clock;
    sim::ScopedDriverClock installed{clock};
    sim::Chip chip{clock, quickBootChip()};
    sim::UartPty pty{chip};
    BNO055 imu{config()};

    BNO055::UARTConfig config() {
        BNO055::UARTConfig c;
        c.port = pty.portPath();
        return c;
    }
};

// A call that may hang on today's faults: it runs on a thread of its own; if it has not
// returned within `limit`, `unstick` is run so that it can, and the call counts as late.
template <class Result>
struct TimedCall {
    bool inTime;
    Result result;
    std::chrono::duration<double> took;
};

template <class Call>
auto callWithin(std::chrono::seconds limit, Call call, const std::function<void()>& unstick) {
    using Result = decltype(call());
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    auto done = std::async(std::launch::async, [&] {
        Result result = call();
        return std::make_pair(result, Clock::now());
    });
    const bool inTime = done.wait_for(limit) == std::future_status::ready;
    if (!inTime) unstick();
    const auto [result, end] = done.get();
    return TimedCall<Result>{inTime, result, end - start};
}

}  // namespace orvane::test
