// Exit codes, errors and everything orvanectl writes to the terminal besides a command's output.
#pragma once

#include <orvane/bno055.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace orvanectl {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Ended by Ctrl-C or SIGTERM before it could do its work, as a shell reports SIGINT.
constexpr int kExitInterrupted = 130;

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

// Writes all of `text` to `fd`, resuming after signals and short writes; false once a write
// fails (errno says why) or writes nothing.
bool writeAll(int fd, const std::string& text);

// Writes one line to stderr through the sink every stderr line of the program goes through,
// the driver's messages included; any thread. A run of the same line shows once, followed by
// "last message repeated N times" when another line comes, at least once a second while the
// run lasts, and at exit. A live line or a status line on the same terminal is cleared first
// and drawn again below it. Never throws: a line that cannot be written is lost.
void writeStderrLine(const std::string& line) noexcept;

// "orvanectl: " and the message, to stderr.
void say(const std::string& message);

// "orvanectl: warning: " and the message, unless messages below errors are not shown.
void warn(orvane::LogLevel shown, const std::string& message);

// Whether `line` was shown already since the last reportHiddenMessages(); records it. Driver
// warnings shown before are held back and counted with countHiddenMessage(). Any thread.
bool alreadyShown(const std::string& line) noexcept;
void countHiddenMessage() noexcept;

// Writes "(N similar library warnings hidden; -v shows them)" when messages were held back, and
// forgets the lines shown, so that the next episode of trouble shows its messages again.
void reportHiddenMessages() noexcept;

// The display columns `text` takes (UTF-8 aware, one column per character).
int displayWidth(const std::string& text);

// `text` cut to `columns` display columns; unchanged when `columns` is 0.
std::string fitToWidth(const std::string& text, int columns);

// The width in columns of the terminal on `fd`; 0 when it is no terminal or does not say.
int terminalWidth(int fd);

// Records that the terminal was resized (SIGWINCH), from the signal thread.
void noteTerminalResized() noexcept;

// A live single-line view on stdout, redrawn in place, when `active` (stdout a terminal). At
// most one exists at a time; main thread only. Lines written to stderr while it lasts are
// shown above it; the driver's info messages are held back unless -v asked for them.
class LiveLine {
  public:
    explicit LiveLine(bool active);
    // Ends the view as end() does.
    ~LiveLine();
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;

    // Replaces the line on screen with `text`, cut to the terminal's width. False once stdout
    // cannot be written any more.
    bool show(const std::string& text);
    // Writes `line` (cut to the width) where the live line is and draws the live line below it.
    void showAbove(const std::string& line);
    // The terminal's width in columns (0 when unknown), read again after a resize.
    int width();
    // True once after each resize of the terminal, so the caller can fit its line anew.
    bool resized();
    // Leaves the last line on screen and moves below it; later show() calls do nothing.
    // `redraw` after Ctrl-C, whose echo ("^C") the terminal put at the end of the line.
    void end(bool redraw);

    const bool active;
};

// True while a live view is on the terminal.
bool liveLineActive() noexcept;

// One status line on stderr while the program waits for the chip: "waiting for the chip at
// 0x28 on /dev/i2c-1… 12 s, Ctrl-C to stop". On a terminal it appears after a second and is
// redrawn in place every second; otherwise it is written as a line after 10 s and then every
// 30 s. A wait starts with start() or, while this object exists, with a driver warning or
// error (noteDriverTrouble); it ends with stop(), which clears the line and reports the driver
// messages hidden meanwhile. One at a time; start() and stop() on any thread.
class WaitStatus {
  public:
    // `where` is the chip's place as shown, e.g. "at 0x28 on /dev/i2c-1".
    explicit WaitStatus(std::string where);
    ~WaitStatus();
    WaitStatus(const WaitStatus&) = delete;
    WaitStatus& operator=(const WaitStatus&) = delete;

    void start();
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Starts the current WaitStatus's wait, if one exists and is not waiting already: the driver
// reported trouble. Any thread; never throws.
void noteDriverTrouble() noexcept;

// Flushes stdout; false once it is gone (a closed pipe ends a stream like Ctrl-C does).
// Failure "writing the output failed: REASON" when it cannot be written otherwise (a full disk,
// a file at the size limit of ulimit -f).
bool flushOutput();

}  // namespace orvanectl
