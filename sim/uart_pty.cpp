#include "sim/uart_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

namespace orvane::sim {
namespace {

using namespace detail::serial;

// A frame left incomplete this long is abandoned, as the chip does.
constexpr std::chrono::milliseconds kFrameTimeLimit{50};
// Noise: two stray bytes every 250 µs, a little below the line rate of 115200 baud.
constexpr std::chrono::microseconds kNoiseGap{250};
constexpr uint8_t kNoiseByte = 0x5A;  // never a start byte of an answer
constexpr size_t kNoiseBurst = 2;

using Steady = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::vector<uint8_t> statusAnswer(UartStatus status) {
    return {kStatusAnswer, static_cast<uint8_t>(status)};
}

}  // namespace

UartPty::UartPty(Chip& chip) : chip_(chip) {
    master_ = orvane::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int master = master_.get();
    if (!master_.valid()) fail("posix_openpt");
    // Never blocks: noise is dropped, and an answer waits, while the host's side is full.
    if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0)
        fail("fcntl O_NONBLOCK");
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) fail("unlockpt");
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) fail("ptsname_r");
    portPath_ = name;
    keepSlave_ = orvane::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!keepSlave_.valid()) fail("open pty slave");
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) fail("pipe2");
    wakeRead_ = orvane::UniqueFd(wake[0]);
    wakeWrite_ = orvane::UniqueFd(wake[1]);
    thread_ = std::thread([this] { serve(); });
}

UartPty::~UartPty() {
    stop_.store(true);
    wake();
    thread_.join();
}

void UartPty::inject(AnswerFault fault, unsigned count, int param) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned i = 0; i < count; ++i)
        faults_.push_back({fault, param});
}

void UartPty::setLineFaults(const LineFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    lineFaults_ = faults;
    lineRng_.seed(faults.seed);
}

std::optional<UartPty::Fault> UartPty::nextFault(bool request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!faults_.empty()) {
        const Fault fault = faults_.front();
        faults_.pop_front();
        return fault;
    }
    if (!request) return std::nullopt;
    auto drawn = [&](double rate) {
        return rate > 0 && std::uniform_real_distribution<double>(0, 1)(lineRng_) < rate;
    };
    const LineFaults& f = lineFaults_;
    if (drawn(f.overRunRate)) return Fault{AnswerFault::OverRun, 0};
    if (drawn(f.lateRate)) return Fault{AnswerFault::Late, static_cast<int>(f.lateBy.count())};
    if (drawn(f.doubledRate)) return Fault{AnswerFault::Doubled, 0};
    return std::nullopt;
}

std::vector<WireRecord> UartPty::wire() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wire_;
}

void UartPty::clearWire() {
    std::lock_guard<std::mutex> lock(mutex_);
    wire_.clear();
}

void UartPty::setWireLog(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    wireLog_ = on;
}

void UartPty::setNoise(bool on) {
    noise_.store(on);
    wake();
}

void UartPty::setListening(bool on) {
    if (on) ::tcflush(master_.get(), TCIFLUSH);
    listening_.store(on);
    wake();
    std::unique_lock<std::mutex> lock(mutex_);
    listeningChanged_.wait(lock, [&] { return listeningSeen_ == on; });
}

void UartPty::wake() {
    const char byte = 1;
    (void)!::write(wakeWrite_.get(), &byte, 1);
}

void UartPty::record(bool fromHost, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wireLog_) wire_.push_back({fromHost, std::move(bytes)});
}

void UartPty::serve() {
    std::vector<uint8_t> pending;   // bytes of a frame still arriving
    Steady::time_point frameDue{};  // when an incomplete frame is abandoned
    Steady::time_point noiseDue{};
    for (;;) {
        const bool listening = listening_.load();
        const bool noisy = noise_.load();
        if (!listening) pending.clear();  // a device that stops listening loses what it had
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listeningSeen_ = listening;
        }
        listeningChanged_.notify_all();

        std::optional<Steady::time_point> due;  // the next thing to do without input
        if (!pending.empty()) due = frameDue;
        if (noisy) due = due ? std::min(*due, noiseDue) : noiseDue;
        timespec timeout{};
        if (due) {
            const auto left = std::max(Steady::duration::zero(), *due - Steady::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        }

        pollfd fds[2] = {{master_.get(), static_cast<short>(listening ? POLLIN : 0), 0},
                         {wakeRead_.get(), POLLIN, 0}};
        const int ready = ::ppoll(fds, 2, due ? &timeout : nullptr, nullptr);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (fds[1].revents & POLLIN) {
            char drained[64];
            (void)!::read(wakeRead_.get(), drained, sizeof drained);
            if (stop_.load()) return;
            continue;  // settings changed: look at them again
        }

        if (noisy && Steady::now() >= noiseDue) {
            sendNoise();
            noiseDue = Steady::now() + kNoiseGap;
        }
        if (!(fds[0].revents & POLLIN)) {
            if (!pending.empty() && Steady::now() >= frameDue) {
                record(true, pending);
                pending.clear();
                if (chip_.answering())
                    send(statusAnswer(UartStatus::ReceiveTimeout), nextFault(false));
            }
            continue;
        }
        uint8_t buffer[256];
        const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
        if (n <= 0) continue;
        pending.insert(pending.end(), buffer, buffer + n);
        frameDue = Steady::now() + kFrameTimeLimit;
        handleFrames(pending);
    }
}

void UartPty::handleFrames(std::vector<uint8_t>& pending) {
    while (!pending.empty()) {
        if (pending[0] != kStart || (pending.size() > 1 && pending[1] > kOpRead)) {
            record(true, {pending[0]});
            pending.erase(pending.begin());
            if (chip_.answering()) send(statusAnswer(UartStatus::WrongStart), nextFault(false));
            continue;
        }
        if (pending.size() < kHeaderSize) return;
        const uint8_t op = pending[1], reg = pending[2], len = pending[3];
        // A write's header says how many data bytes follow, and they are taken off the line
        // even when the length is refused: bytes that follow a header are never read as
        // requests of their own (a request hidden in the data would be carried out, and every
        // other byte answered as a wrong start), and each request gets one answer.
        const size_t frameSize = op == kOpRead ? kHeaderSize : kHeaderSize + len;
        if (pending.size() < frameSize) return;

        std::vector<uint8_t> frame(pending.begin(), pending.begin() + frameSize);
        pending.erase(pending.begin(), pending.begin() + frameSize);
        record(true, frame);
        // An absent or booting chip answers nothing, not even a refused length; a reset request
        // is answered before the chip goes silent.
        const bool answering = chip_.answering();
        const std::optional<Fault> fault = answering ? nextFault(true) : std::nullopt;
        if (fault && fault->kind == AnswerFault::OverRun) {
            send(statusAnswer(UartStatus::BusOverRun), std::nullopt);
            continue;
        }
        std::vector<uint8_t> answer = op == kOpRead
                                          ? answerRead(reg, len)
                                          : answerWrite(reg, frame.data() + kHeaderSize, len);
        if (answering) send(std::move(answer), fault);
    }
}

// The length is checked before anything reaches the register map, and a read reaching beyond
// it is refused whole: only a read answered with data clears INT_STA.
std::vector<uint8_t> UartPty::answerRead(uint8_t reg, uint8_t len) {
    if (len == 0) return statusAnswer(UartStatus::MinLength);
    if (len > kMaxLength) return statusAnswer(UartStatus::MaxLength);
    std::vector<uint8_t> answer(size_t{2} + len);
    switch (chip_.readRegisters(reg, answer.data() + 2, len, BeyondTheMap::Refused)) {
        case Outcome::Ok:
            answer[0] = kReadAnswer;
            answer[1] = len;
            return answer;
        case Outcome::OutOfRange: return statusAnswer(UartStatus::InvalidAddress);
        case Outcome::Failed: return statusAnswer(UartStatus::ReadFail);
        default: return {};  // not there, or booting: silence
    }
}

std::vector<uint8_t> UartPty::answerWrite(uint8_t reg, const uint8_t* data, uint8_t len) {
    if (len == 0) return statusAnswer(UartStatus::MinLength);
    if (len > kMaxLength) return statusAnswer(UartStatus::MaxLength);
    switch (chip_.writeRegisters(reg, data, len)) {
        case Outcome::Ok:
        case Outcome::Ignored: return statusAnswer(UartStatus::WriteSuccess);
        case Outcome::NotWritable: return statusAnswer(UartStatus::WriteDisabled);
        case Outcome::OutOfRange: return statusAnswer(UartStatus::InvalidAddress);
        case Outcome::Failed:
        case Outcome::TooSoon: return statusAnswer(UartStatus::WriteFail);
        default: return {};
    }
}

void UartPty::send(std::vector<uint8_t> answer, std::optional<Fault> fault) {
    if (noise_.load()) return;  // drowned in the noise
    std::vector<uint8_t> copy;
    if (fault) {
        switch (fault->kind) {
            case AnswerFault::Silent: answer.clear(); break;
            case AnswerFault::Late:
                std::this_thread::sleep_for(std::chrono::milliseconds(fault->param));
                break;
            case AnswerFault::Garbage:
                answer.insert(answer.begin(), static_cast<size_t>(fault->param), 0x5A);
                break;
            case AnswerFault::Truncated:
                if (answer.size() > static_cast<size_t>(fault->param))
                    answer.resize(static_cast<size_t>(fault->param));
                break;
            case AnswerFault::WrongStart:
                if (!answer.empty()) answer[0] = 0xCC;
                break;
            case AnswerFault::WrongLength:
                if (answer.size() > 1 && answer[0] == kReadAnswer) ++answer[1];
                break;
            case AnswerFault::ErrorStatus:
                answer = {kStatusAnswer, static_cast<uint8_t>(fault->param)};
                break;
            case AnswerFault::OverRun: answer = statusAnswer(UartStatus::BusOverRun); break;
            case AnswerFault::Doubled: copy = answer; break;
        }
    }
    // A copy still going out goes first, in the same write: the host finds it ahead of this
    // answer, never alone.
    answer.insert(answer.begin(), copy_.begin(), copy_.end());
    copy_ = std::move(copy);
    if (answer.empty()) return;
    record(false, answer);
    size_t sent = 0;
    while (sent < answer.size() && !stop_.load()) {
        const ssize_t n = ::write(master_.get(), answer.data() + sent, answer.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The host's side is full: wait for room, but not past the front end's end.
            pollfd p{master_.get(), POLLOUT, 0};
            ::poll(&p, 1, 10);
            continue;
        }
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Whatever fits; the rest of a burst is lost, as on a line nobody reads.
void UartPty::sendNoise() {
    uint8_t burst[kNoiseBurst];
    std::fill(std::begin(burst), std::end(burst), kNoiseByte);
    (void)!::write(master_.get(), burst, sizeof burst);
}

}  // namespace orvane::sim
