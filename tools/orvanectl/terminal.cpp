#include "tools/orvanectl/terminal.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace orvanectl {

namespace {

// Set while a LiveLine exists.
std::atomic<bool> gLiveLine{false};

// One whole line per write(2), so that nothing else written to stderr lands inside it.
void writeWholeLine(std::string line) {
    if (gLiveLine.load() && ::isatty(STDERR_FILENO)) line.insert(0, "\r\033[K");
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Every line the tool writes to stderr, its own and the driver's (which logs from its reader
// thread too, hence the lock), collapsed as syslog does: the first line of a run of the same
// line is written and the rest counted, reported when a different line comes, when the same
// one comes again a second or more after the last report, or when the program ends. A port
// that has gone away otherwise fails to open hundreds of times a second, each failure a line.
class StderrLines {
  public:
    ~StderrLines() {
        std::lock_guard<std::mutex> lock(mutex_);
        reportRepeats();
    }

    void write(const std::string& line) noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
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

  private:
    // The caller holds mutex_.
    void reportRepeats() {
        if (repeats_ == 0) return;
        writeWholeLine("last message repeated " + std::to_string(repeats_) + " times");
        repeats_ = 0;
    }

    std::mutex mutex_;
    std::string last_;
    bool written_ = false;
    unsigned long repeats_ = 0;
    std::chrono::steady_clock::time_point reported_;
};

StderrLines gStderr;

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

std::string errnoText(int error) {
    return std::strerror(error);
}

void writeStderrLine(const std::string& line) noexcept {
    gStderr.write(line);
}

void say(const std::string& message) {
    writeStderrLine("orvanectl: " + message);
}

void warn(orvane::LogLevel shown, const std::string& message) {
    if (shown <= orvane::LogLevel::Warning) say("warning: " + message);
}

LiveLine::LiveLine(bool active) : active(active) {
    gLiveLine.store(active);
}

LiveLine::~LiveLine() {
    gLiveLine.store(false);
}

bool flushOutput() {
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace orvanectl
