// The serial bus with the chip's UART framing: every register read or write is one framed
// request and one answer. Like the i2c-dev forms, one exchange per call and no logging; the one
// retry here is a request the chip reports as over-run, which is the line's own business.
#include "clock.hpp"
#include "impl.hpp"
#include "serial_frame.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace orvane {
namespace {

using namespace detail::serial;

static_assert(sizeof(Impl::uartLastRequest) == kMaxRequest);

// `seconds` × `perSecond`, truncated to an int. Out-of-range settings (negative, not a number,
// beyond an int) are clamped: a negative poll() limit would wait forever, and converting an
// out-of-range double to int is undefined.
int truncatedUnits(double seconds, double perSecond) {
    const double units = seconds * perSecond;
    if (!(units > 0)) return 0;
    if (units >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(units);
}

int waitLimitMs(const BNO055::UARTConfig& config) {
    return truncatedUnits(config.timeout, 1000);
}

// After a failed exchange, how long the line may take to fall quiet before a different request
// gives up unsent: room for a late answer to trickle in and one quiet wait after it.
constexpr int kDrainWaitLimits = 3;

// These are waits in system calls, so they run on the system's monotonic clock, never on the
// driver's replaceable one.
using Steady = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up, for poll().
int msUntil(Steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return 0;
    if (left.count() >= INT_MAX) return INT_MAX;
    return static_cast<int>(left.count());
}

// The whole frame, or false once `waitMs` has passed without the line taking the rest (a far
// end that reads nothing). The descriptor is non-blocking, so no write can hang.
bool writeWithin(int fd, const uint8_t* frame, size_t size, int waitMs) {
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(waitMs);
    while (size > 0) {
        const ssize_t n = ::write(fd, frame, size);
        if (n > 0) {
            frame += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, msUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
    }
    return true;
}

}  // namespace

bool BNO055::Impl::open_uart() {
    // A path with a NUL in it names no file; its part before the NUL must not be opened.
    const bool wholePath = uartConfig.port.find('\0') == std::string::npos;
    fd = wholePath ? ::open(uartConfig.port.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC) : -1;
    if (fd < 0) {
        fd = -1;
        log(LogLevel::Error, "Failed to open UART port: " + uartConfig.port);
        return false;
    }
    auto giveUp = [this] {
        ::close(fd);
        fd = -1;
        return false;
    };

    termios tty{};
    if (::tcgetattr(fd, &tty) != 0) return giveUp();

    const speed_t speed = uartConfig.baud == 9600 ? B9600 : B115200;
    ::cfsetispeed(&tty, speed);
    ::cfsetospeed(&tty, speed);

    // 8N1, no flow control, receiver on, modem lines ignored.
    tty.c_cflag &= ~(PARENB | PARODD | CSTOPB | CRTSCTS | CSIZE);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_lflag = 0;
    tty.c_oflag = 0;
    // Register data is binary: nothing may translate, strip or swallow a byte on the way in
    // (a new port maps 0x0D to 0x0A), and no byte is flow control.
    tty.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY);
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = static_cast<cc_t>(truncatedUnits(uartConfig.timeout, 10));
    if (::tcsetattr(fd, TCSANOW, &tty) != 0) return giveUp();
    // Every wait is a poll() with a limit; a write must not block either when the far end
    // reads nothing and the line's buffer is full. Reads only follow a poll for input.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return giveUp();

    if (uartConfig.lowLatency) {
        serial_struct serial{};
        if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
            log(LogLevel::Warning, "Failed to enable UART Low Latency mode (TIOCGSERIAL failed).");
        } else {
            serial.flags |= ASYNC_LOW_LATENCY;
            if (::ioctl(fd, TIOCSSERIAL, &serial) == 0) {
                log(LogLevel::Info, "UART Low Latency mode enabled via TIOCSSERIAL.");
            }
        }
    }
    uartLineSuspect = false;
    return true;
}

bool BNO055::Impl::uart_read_exact(uint8_t* buffer, int count) {
    const int waitMs = waitLimitMs(uartConfig);
    int have = 0;
    while (have < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return false;
        const ssize_t n = ::read(fd, buffer + have, static_cast<size_t>(count - have));
        if (n <= 0) return false;
        have += static_cast<int>(n);
    }
    return true;
}

// Before a request: an answer that arrived after its request timed out must not be taken as
// the answer to this one. Pending input is always discarded. After a failed exchange the line
// must first fall quiet for one full wait, so an answer still on its way is discarded too; if
// it does not within kDrainWaitLimits waits (noise, another device talking), the request fails
// unsent and the line stays suspect. A repeat of the failed request skips that wait: a late
// answer to the same request is a right answer. Its own answer may then still come, so the
// line stays suspect until a drain finds it quiet.
bool BNO055::Impl::uart_send(const uint8_t* frame, size_t size) {
    const int waitMs = waitLimitMs(uartConfig);
    const bool repeat =
        uartLastRequestSize == size && std::memcmp(uartLastRequest.data(), frame, size) == 0;
    if (uartLineSuspect && !repeat) {
        if (!uart_drain(waitMs)) return false;
        uartLineSuspect = false;
    }
    ::tcflush(fd, TCIFLUSH);
    std::memcpy(uartLastRequest.data(), frame, size);
    uartLastRequestSize = size;
    if (writeWithin(fd, frame, size, waitMs)) return true;
    ::tcflush(fd, TCOFLUSH);  // the unsent rest must not reach the chip glued to a later frame
    return false;
}

// True once the line has been quiet for one full wait, false if that cannot happen within
// kDrainWaitLimits waits of the start.
bool BNO055::Impl::uart_drain(int waitMs) {
    const auto wait = std::chrono::milliseconds(waitMs);
    const Steady::time_point deadline = Steady::now() + kDrainWaitLimits * wait;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready == 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0) {
            uint8_t sink[64];
            const ssize_t n = ::read(fd, sink, sizeof sink);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;  // hung up
        }
        if (Steady::now() + wait > deadline) return false;
    }
}

namespace {

// The chip answers "bus over-run" (0xEE 0x07) now and then at speed, when its receiver lost
// bytes of a request while busy; the request did not get through, and the remedy is to send it
// again. The pause lets the chip finish what kept it busy: 2 ms is 23 byte times at 115200
// baud, short beside the 10 ms between fusion outputs. Five re-sends in a row: independent
// over-runs, even at 1 % of requests, come six in a row once in 10^12 requests; a chip that
// keeps over-running has another trouble (a wrong speed, a flooded line), and the attempt then
// fails like any other so that the ordinary retries and the reconnect take over.
constexpr int kOverRunResends = 5;
constexpr detail::Micros kOverRunPause{2000};

enum class Answer { Taken, OverRun, Refused };

// What the first two bytes of an answer other than the one expected say.
Answer refusal(const uint8_t (&answer)[2]) {
    const bool overRun =
        answer[0] == kStatusAnswer && answer[1] == static_cast<uint8_t>(Status::BusOverRun);
    return overRun ? Answer::OverRun : Answer::Refused;
}

// True when nothing follows the answer just read. The chip answers each request once, after
// finishing the previous answer, so a byte beyond this answer means the bytes just taken may
// belong to an earlier request (an answer the chip sent twice, or one that came too late),
// with this request's own answer behind them.
bool nothingFollows(int fd) {
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0;
}

// One request and the answer it must get, sent again after an over-run (counted in
// overruns_retried); any failure leaves the line suspect.
template <class Take>
bool exchange(Impl& d, const uint8_t* frame, size_t size, Take take) {
    for (int resends = 0;; ++resends) {
        const Answer answer = d.uart_send(frame, size) ? take() : Answer::Refused;
        if (answer == Answer::Taken && nothingFollows(d.fd)) return true;
        if (answer != Answer::OverRun || resends == kOverRunResends) break;
        ++d.diag.overruns_retried;
        detail::sleepFor(kOverRunPause);
    }
    d.uartLineSuspect = true;
    return false;
}

}  // namespace

bool BNO055::Impl::uart_writeLen(uint8_t reg, const uint8_t* data, uint8_t len) {
    uint8_t frame[kMaxRequest] = {kStart, kOpWrite, reg, len};
    if (len > 0) std::memcpy(frame + kHeaderSize, data, len);
    return exchange(*this, frame, kHeaderSize + len, [this] {
        uint8_t status[2];
        if (!uart_read_exact(status, 2)) return Answer::Refused;
        if (status[0] == kStatusAnswer && status[1] == static_cast<uint8_t>(Status::WriteSuccess))
            return Answer::Taken;
        return refusal(status);
    });
}

bool BNO055::Impl::uart_write8(uint8_t reg, uint8_t value) {
    return uart_writeLen(reg, &value, 1);
}

// An error answer (0xEE, status) fails on its first byte; reading the two header bytes has
// consumed its status, so nothing is left behind.
bool BNO055::Impl::uart_readLen(uint8_t reg, uint8_t* buffer, uint8_t len) {
    const uint8_t frame[kHeaderSize] = {kStart, kOpRead, reg, len};
    return exchange(*this, frame, sizeof frame, [&] {
        uint8_t header[2];
        if (!uart_read_exact(header, 2)) return Answer::Refused;
        if (header[0] == kReadAnswer && header[1] == len)
            return uart_read_exact(buffer, len) ? Answer::Taken : Answer::Refused;
        return refusal(header);
    });
}

bool BNO055::Impl::uart_read8(uint8_t reg, uint8_t& value) {
    return uart_readLen(reg, &value, 1);
}

}  // namespace orvane
