#include "tools/orvanectl/terminal.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace orvanectl {

namespace {

using Clock = std::chrono::steady_clock;

// Whether stdout and stderr are one terminal, so that what one draws covers the other's line.
bool sameTerminal() {
    struct stat out {};
    struct stat err {};
    return ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO) &&
           ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
           out.st_rdev == err.st_rdev;
}

std::atomic<bool> gResized{false};

// Everything the program writes to stderr, and the live line on stdout, drawn under one lock:
// the driver logs from its reader threads too. Whole stderr lines are collapsed as syslog does:
// the first line of a run of the same line is written and the rest counted, reported when a
// different line comes, when the same one comes again a second or more after the last report,
// or when the program ends. A port that has gone away otherwise fails to open hundreds of times
// a second, each failure a line.
class Screen {
  public:
    ~Screen() {
        std::lock_guard<std::mutex> lock(mutex_);
        reportRepeats();
        reportHidden();
    }

    void writeLine(const std::string& line) noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = Clock::now();
            if (written_ && line == last_) {
                ++repeats_;
                if (now - reported_ >= std::chrono::seconds(1)) {
                    reportRepeats();
                    reported_ = now;
                }
                return;
            }
            reportRepeats();
            writeWholeLine(line);
            last_ = line;
            written_ = true;
            reported_ = now;
        } catch (...) {
            // Out of memory while logging: the message is lost, the program goes on.
        }
    }

    bool alreadyShown(const std::string& line) noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            return !shown_.insert(line).second;
        } catch (...) {
            return false;
        }
    }

    void countHidden() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        ++hidden_;
    }

    void reportHiddenNow() noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            reportRepeats();
            reportHidden();
            shown_.clear();
        } catch (...) {
        }
    }

    // The live line on stdout.
    void liveBegin() {
        std::lock_guard<std::mutex> lock(mutex_);
        live_ = true;
        liveText_.clear();
        shared_ = sameTerminal();
    }
    bool liveShow(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!live_) return true;
        liveText_ = text;
        if (status_ && shared_) return true;  // the status covers it until the wait ends
        return drawLive();
    }
    void liveAbove(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!live_) return;
        writeAll(STDOUT_FILENO, "\r" + fitToWidth(line, terminalWidth(STDOUT_FILENO)) + "\033[K\n");
        if (!(status_ && shared_)) drawLive();
    }
    void liveEnd(bool redraw) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!live_) return;
        // The line is on the screen already, unless a status line covers it.
        if (status_ && shared_) {
            status_ = false;
            redraw = true;
        }
        if (redraw) drawLive();
        writeAll(STDOUT_FILENO, "\n");
        live_ = false;
    }
    bool liveActive() {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_;
    }

    // The status line on stderr; "" clears it.
    void status(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!::isatty(STDERR_FILENO)) return;
        if (text.empty()) {
            if (!status_) return;
            status_ = false;
            writeAll(STDERR_FILENO, "\r\033[K");
            if (live_ && shared_) drawLive();
            return;
        }
        status_ = true;
        statusText_ = text;
        drawStatus();
    }

  private:
    // The caller holds mutex_ for all of these.
    bool drawLive() {
        return writeAll(STDOUT_FILENO,
                        "\r" + fitToWidth(liveText_, terminalWidth(STDOUT_FILENO)) + "\033[K");
    }
    void drawStatus() {
        writeAll(STDERR_FILENO,
                 "\r" + fitToWidth(statusText_, terminalWidth(STDERR_FILENO)) + "\033[K");
    }

    // One whole line per write(2), so that nothing else written to stderr lands inside it; what
    // was drawn on the terminal's last line is drawn again below it.
    void writeWholeLine(std::string line) {
        const bool tty = ::isatty(STDERR_FILENO);
        const bool covered = tty && (status_ || (live_ && shared_));
        if (covered) line.insert(0, "\r\033[K");
        line.push_back('\n');
        if (!writeAll(STDERR_FILENO, line)) return;
        if (tty && status_) {
            drawStatus();
        } else if (live_ && shared_) {
            drawLive();
        }
    }

    void reportRepeats() {
        if (repeats_ == 0) return;
        writeWholeLine("last message repeated " + std::to_string(repeats_) + " times");
        repeats_ = 0;
    }

    void reportHidden() {
        if (hidden_ == 0) return;
        writeWholeLine(format("(%lu similar library warnings hidden; -v shows them)", hidden_));
        hidden_ = 0;
        written_ = false;
    }

    std::mutex mutex_;
    std::string last_;
    bool written_ = false;
    unsigned long repeats_ = 0;
    unsigned long hidden_ = 0;
    std::set<std::string> shown_;  // driver warnings shown since the last summary
    Clock::time_point reported_;
    bool live_ = false;
    bool shared_ = false;  // the live line and stderr share the terminal
    std::string liveText_;
    bool status_ = false;  // a status line is drawn on stderr's terminal
    std::string statusText_;
};

Screen gScreen;

}  // namespace

std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, pattern, args);  // measure first
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        // n characters, and the terminating NUL over the string's own terminator.
        std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    }
    va_end(again);
    return text;
}

bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string errnoText(int error) {
    return std::strerror(error);
}

void writeStderrLine(const std::string& line) noexcept {
    gScreen.writeLine(line);
}

void say(const std::string& message) {
    writeStderrLine("orvanectl: " + message);
}

void warn(orvane::LogLevel shown, const std::string& message) {
    if (shown <= orvane::LogLevel::Warning) say("warning: " + message);
}

bool alreadyShown(const std::string& line) noexcept {
    return gScreen.alreadyShown(line);
}

void countHiddenMessage() noexcept {
    gScreen.countHidden();
}

void reportHiddenMessages() noexcept {
    gScreen.reportHiddenNow();
}

int displayWidth(const std::string& text) {
    int columns = 0;
    for (char c : text)
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

std::string fitToWidth(const std::string& text, int columns) {
    if (columns <= 0) return text;
    int shown = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        if (!continuation && shown++ == columns) return text.substr(0, i);
    }
    return text;
}

int terminalWidth(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void noteTerminalResized() noexcept {
    gResized.store(true);
}

LiveLine::LiveLine(bool active) : active(active) {
    if (active) gScreen.liveBegin();
}

LiveLine::~LiveLine() {
    end(false);
}

bool LiveLine::show(const std::string& text) {
    return !active || gScreen.liveShow(text);
}

void LiveLine::showAbove(const std::string& line) {
    if (active) gScreen.liveAbove(line);
}

int LiveLine::width() {
    return active ? terminalWidth(STDOUT_FILENO) : 0;
}

bool LiveLine::resized() {
    return gResized.exchange(false);
}

void LiveLine::end(bool redraw) {
    if (active) gScreen.liveEnd(redraw);
}

bool liveLineActive() noexcept {
    try {
        return gScreen.liveActive();
    } catch (...) {
        return false;
    }
}

// The state behind a WaitStatus: the ticker thread redraws the line while a wait lasts.
struct WaitStatus::State {
    std::string where;
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    std::optional<Clock::time_point> since;  // the wait in progress
    std::thread ticker;

    void run() {
        const bool tty = ::isatty(STDERR_FILENO);
        long nextLine = 10;  // seconds into the wait of the next plain line (no terminal)
        std::unique_lock<std::mutex> lock(mutex);
        while (!closing) {
            changed.wait_for(lock, std::chrono::milliseconds(250));
            if (closing || !since) {
                nextLine = 10;
                continue;
            }
            const long seconds = static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *since).count());
            const std::string text = "waiting for the chip " + where + "… " +
                                     std::to_string(seconds) + " s, Ctrl-C to stop";
            if (tty && seconds >= 1) {
                gScreen.status(text);
            } else if (!tty && seconds >= nextLine) {
                writeStderrLine(text);
                nextLine = seconds + 30;
            }
        }
    }
};

namespace {
std::mutex gWaitMutex;
WaitStatus* gWait = nullptr;  // the WaitStatus that exists, guarded by gWaitMutex
}  // namespace

WaitStatus::WaitStatus(std::string where) : state_(std::make_unique<State>()) {
    state_->where = std::move(where);
    state_->ticker = std::thread([this] { state_->run(); });
    std::lock_guard<std::mutex> lock(gWaitMutex);
    gWait = this;
}

WaitStatus::~WaitStatus() {
    {
        std::lock_guard<std::mutex> lock(gWaitMutex);
        gWait = nullptr;
    }
    stop();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closing = true;
    }
    state_->changed.notify_all();
    state_->ticker.join();
}

void WaitStatus::start() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->since) state_->since = Clock::now();
}

void WaitStatus::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->since) return;
        state_->since.reset();
    }
    gScreen.status("");
    reportHiddenMessages();
}

void noteDriverTrouble() noexcept {
    try {
        std::lock_guard<std::mutex> lock(gWaitMutex);
        if (gWait) gWait->start();
    } catch (...) {
    }
}

bool flushOutput() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    // No errno: the failure was seen by an earlier flush.
    if (errno == EPIPE || errno == 0) return false;
    throw Failure("writing the output failed: " + errnoText(errno));
}

}  // namespace orvanectl
