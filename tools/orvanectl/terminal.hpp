// Exit codes, errors and everything orvanectl writes to the terminal besides a command's output.
#pragma once

#include <orvane/bno055.hpp>

#include <stdexcept>
#include <string>

namespace orvanectl {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Bad command line: exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The operation could not be done: exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// printf into a std::string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string errnoText(int error);

// Writes one line to stderr through the sink every stderr line of the program goes through,
// the driver's messages included; any thread. A run of the same line shows once, followed by
// "last message repeated N times" when another line comes, at least once a second while the
// run lasts, and at exit. Never throws: a line that cannot be written is lost.
void writeStderrLine(const std::string& line) noexcept;

// "orvanectl: " and the message, to stderr.
void say(const std::string& message);

// "orvanectl: warning: " and the message, unless messages below errors are not shown.
void warn(orvane::LogLevel shown, const std::string& message);

// Marks a live single-line view on the terminal for its lifetime, so that a line written to
// stderr first clears it instead of being glued to its end (the next refresh redraws it).
class LiveLine {
  public:
    explicit LiveLine(bool active);
    ~LiveLine();
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;
    const bool active;
};

// Flushes stdout; false once it is gone (a closed pipe ends a stream like Ctrl-C does).
bool flushOutput();

}  // namespace orvanectl
