// Whatever the chip's side of the serial line sends, the raw serial exchanges must take exactly
// their own answer off the line, accept only a well-formed one with nothing behind it, send the
// request again after each "bus over-run" answer up to the bound, never write past the caller's
// buffer, and after a failure send a different request only once the line has fallen quiet.
//
// Input: byte 0 gives the script length (1..8), the next bytes are the script (one exchange
// each), the rest is the stream the "chip" sends. The script is repeated until the stream has
// been consumed. A socket pair stands in for the port: the raw operations only poll, read,
// write and flush it, and a flush of a socket fails harmlessly.
#include "clock.hpp"
#include "impl.hpp"
#include "internal/unique_fd.hpp"
#include "serial_frame.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using orvane::BNO055;
using orvane::BusType;
using orvane::Impl;
using orvane::UniqueFd;
using orvane::detail::kMaxWriteLen;
using namespace orvane::detail::serial;

constexpr uint8_t kMaxReadLen = 45;     // the longest burst the driver reads
constexpr uint8_t kWriteLenProbe = 40;  // write lengths up to here, so the refusal is covered
constexpr size_t kMaxStream = 4096;     // fits a socket buffer: written in one go, never blocks
constexpr int kMaxExchanges = 512;
constexpr int kOverRunResends = 5;  // as the driver's bound

// The pauses after over-runs pass at once: time only moves when slept on.
class NoWaitClock final : public orvane::detail::Clock {
  public:
    orvane::detail::Micros now() override { return now_; }
    void sleepFor(orvane::detail::Micros d) override {
        if (d.count() > 0) now_ += d;
    }

  private:
    orvane::detail::Micros now_{0};
};

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "serial invariant violated: %s\n", what);
    std::abort();
}

// Bytes still waiting for the driver: the peer has shut its side, so these never grow.
size_t pending(int fd) {
    int n = 0;
    check(::ioctl(fd, FIONREAD, &n) == 0 && n >= 0, "FIONREAD on the driver's end");
    return static_cast<size_t>(n);
}

// Everything the driver has sent since the last call.
std::vector<uint8_t> takeRequests(int fd) {
    std::vector<uint8_t> out;
    uint8_t chunk[256];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

enum class Kind { Read8, ReadLen, Write8, WriteLen, Reopen };

struct Exchange {
    Kind kind;
    uint8_t reg;
    uint8_t len;
};

Exchange decode(uint8_t op) {
    const uint8_t param = op / 5;
    const uint8_t reg = static_cast<uint8_t>(op * 37u + 11u);
    switch (op % 5) {
        case 0: return {Kind::Read8, reg, 1};
        case 1: return {Kind::ReadLen, reg, static_cast<uint8_t>(1 + param % kMaxReadLen)};
        case 2: return {Kind::Write8, reg, 1};
        case 3: return {Kind::WriteLen, reg, static_cast<uint8_t>(param % (kWriteLenProbe + 1))};
        default: return {Kind::Reopen, 0, 0};
    }
}

// What a correct driver does with the stream at `at`, for a request that was sent on a clean
// line: it reads the two header bytes, then, only if the header is right, the data.
struct Expected {
    bool ok;
    size_t consumed;
};

Expected expectRead(const std::vector<uint8_t>& stream, size_t at, uint8_t len) {
    const size_t left = stream.size() - at;
    if (left < 2) return {false, left};
    if (stream[at] != kReadAnswer || stream[at + 1] != len) return {false, 2};
    if (left < size_t{2} + len) return {false, left};
    return {true, size_t{2} + len};
}

Expected expectWrite(const std::vector<uint8_t>& stream, size_t at) {
    const size_t left = stream.size() - at;
    if (left < 2) return {false, left};
    const uint8_t success = static_cast<uint8_t>(Status::WriteSuccess);
    return {stream[at] == kStatusAnswer && stream[at + 1] == success, 2};
}

bool overRunAt(const std::vector<uint8_t>& stream, size_t at) {
    return stream.size() - at >= 2 && stream[at] == kStatusAnswer &&
           stream[at + 1] == static_cast<uint8_t>(Status::BusOverRun);
}

// The whole exchange: each over-run answer is taken off and the request sent again, up to the
// bound; an answer is taken only when nothing follows it (all the stream is on the line).
struct ExpectedExchange {
    Expected answer;
    int resends = 0;
};

ExpectedExchange expectExchange(const std::vector<uint8_t>& stream, size_t at, bool isRead,
                                uint8_t len) {
    ExpectedExchange e;
    size_t consumed = 0;
    for (;;) {
        const size_t from = at + consumed;
        Expected one = isRead ? expectRead(stream, from, len) : expectWrite(stream, from);
        consumed += one.consumed;
        if (one.ok) {
            e.answer = {from + one.consumed == stream.size(), consumed};
            return e;
        }
        if (!overRunAt(stream, from) || e.resends == kOverRunResends) {
            e.answer = {false, consumed};
            return e;
        }
        ++e.resends;
    }
}

void runExchange(Impl& impl, int chip, const std::vector<uint8_t>& stream, const Exchange& ex) {
    const int driver = impl.fd;
    if (ex.kind == Kind::Reopen) {
        impl.uartLineSuspect = false;  // what opening the port again does
        return;
    }
    const size_t before = pending(driver);
    const size_t at = stream.size() - before;
    const bool suspect = impl.uartLineSuspect;
    const bool isRead = ex.kind == Kind::Read8 || ex.kind == Kind::ReadLen;

    // Exact-size heap buffers, so any access past the caller's length is an ASan report.
    std::vector<uint8_t> data(ex.len);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(ex.reg + 3 * i);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[ex.len == 0 ? 1 : ex.len]);

    // The request on the wire: start byte, operation, register, length, then any data.
    std::vector<uint8_t> frame{kStart, isRead ? kOpRead : kOpWrite, ex.reg, ex.len};
    if (!isRead) frame.insert(frame.end(), data.begin(), data.end());
    const bool repeat = impl.uartLastRequestSize == frame.size() &&
                        std::equal(frame.begin(), frame.end(), impl.uartLastRequest.begin());

    const uint32_t overRunsBefore = impl.diag.overruns_retried;
    bool ok = false;
    switch (ex.kind) {
        case Kind::Read8: ok = impl.read8_raw(ex.reg, buffer[0]); break;
        case Kind::ReadLen: ok = impl.readLen_raw(ex.reg, buffer.get(), ex.len); break;
        case Kind::Write8: ok = impl.write8_raw(ex.reg, data[0]); break;
        case Kind::WriteLen: ok = impl.writeLen_raw(ex.reg, data.data(), ex.len); break;
        case Kind::Reopen: break;
    }
    const size_t consumed = before - pending(driver);
    const std::vector<uint8_t> request = takeRequests(chip);

    if (ex.kind == Kind::WriteLen && ex.len > kMaxWriteLen) {
        check(!ok, "an over-long write was accepted");
        check(request.empty(), "an over-long write was sent");
        check(consumed == 0, "an over-long write consumed input");
        check(impl.uartLineSuspect == suspect, "an over-long write changed the line state");
        return;
    }

    if (suspect && !repeat) {
        // After a failure, a different request waits for the line to fall quiet. Here the chip's
        // side is shut, so the line ends instead: the request fails unsent, still suspect.
        check(request.empty(), "a request went out on a line that did not fall quiet");
        check(!ok, "an exchange succeeded on a line that did not fall quiet");
        check(impl.uartLineSuspect, "a failed exchange left the line trusted");
        return;
    }
    // A repeat of the failed request goes out at once, and a late answer to it is a right one.
    // Its own answer may still come after it, so the line stays suspect either way.
    const ExpectedExchange want = expectExchange(stream, at, isRead, ex.len);
    std::vector<uint8_t> frames;
    for (int i = 0; i <= want.resends; ++i)
        frames.insert(frames.end(), frame.begin(), frame.end());
    check(request == frames, "the request frames are not the one asked for, once per over-run");
    check(impl.diag.overruns_retried == overRunsBefore + static_cast<uint32_t>(want.resends),
          "over-runs retried miscounted");
    check(ok == want.answer.ok,
          isRead ? "read accepted or refused wrongly" : "write status misjudged");
    check(consumed == want.answer.consumed, "the exchange consumed the wrong number of bytes");
    check(impl.uartLineSuspect == (suspect || !ok), "line state does not follow the outcome");
    if (ok && isRead) {
        const size_t answerAt = at + 2 * static_cast<size_t>(want.resends);
        check(std::memcmp(buffer.get(), stream.data() + answerAt + 2, ex.len) == 0,
              "the read returned other bytes than its answer carried");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size == 0) return 0;
    const size_t scriptLen = std::min<size_t>(1 + input[0] % 8, size - 1);
    if (scriptLen == 0) return 0;
    std::vector<Exchange> script;
    for (size_t i = 0; i < scriptLen; ++i)
        script.push_back(decode(input[1 + i]));
    const uint8_t* streamStart = input + 1 + scriptLen;
    const std::vector<uint8_t> stream(streamStart,
                                      streamStart + std::min(size - 1 - scriptLen, kMaxStream));

    static NoWaitClock clock;
    orvane::detail::setClock(&clock);
    BNO055::UARTConfig config;
    config.timeout = 0;
    Impl impl(BusType::UART, config, 0, "", nullptr);
    impl.logger = [](auto, auto) {};

    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
    impl.fd = ends[0];  // the driver's end, closed by the handle's teardown
    const UniqueFd chip(ends[1]);
    if (!stream.empty()) {
        check(::write(chip.get(), stream.data(), stream.size()) ==
                  static_cast<ssize_t>(stream.size()),
              "writing the stream");
    }
    // The chip sends nothing more: a missing byte is a failure at once, not a wait.
    check(::shutdown(chip.get(), SHUT_WR) == 0, "shutdown");

    // The whole script once, then again while the stream lasts.
    int exchanges = 0;
    do {
        for (const Exchange& ex : script) {
            runExchange(impl, chip.get(), stream, ex);
            ++exchanges;
        }
    } while (pending(impl.fd) > 0 && exchanges < kMaxExchanges);
    return 0;
}
