// orvanectl: bring up, inspect, stream, calibrate and troubleshoot a BNO055 from the shell.
//
// stdout carries only the command's output (stable "key: value" lines, CSV or JSON lines), so
// it can be piped into other programs; the driver's messages and the tool's own errors go to
// stderr. Exit status: 0 success, 1 the operation failed, 2 usage error.
#include <orvane/bno055.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using orvane::BNO055;
using orvane::CalibrationStatus;
using orvane::Diagnostics;
using orvane::LogLevel;
using orvane::Offsets;
using orvane::OpMode;
using orvane::Vector3;

// These three values are the tool's interface to scripts and are repeated in the general usage
// text. main maps exceptions to them; a command returns one only when it ran to its end.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kDefaultI2cDevice = "/dev/i2c-1";
// Eleven 16-bit words: three offsets each for accelerometer, magnetometer and gyroscope, then two
// radii. decodeOffsets relies on this size.
constexpr size_t kCalibrationFileBytes = 22;

// Bad command line: exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The operation could not be done: exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --- stderr ----------------------------------------------------------------------------------

// Set while a live single-line view occupies the terminal, so a message first clears that line
// instead of being glued to its end (the next refresh redraws it).
std::atomic<bool> gLiveLine{false};

// One whole line per write(2), so that nothing else written to stderr lands inside it.
void writeWholeLine(std::string line) {
    // Carriage return, then the escape that erases to the end of the line. Sent only when stderr
    // is a terminal, so a log file receives no escape codes.
    if (gLiveLine.load() && ::isatty(STDERR_FILENO)) line.insert(0, "\r\033[K");
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    // write may take only part of the line, in which case the rest follows in another call. After
    // an error other than an interruption the remainder is dropped, as there is no further place
    // to report it.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Every line the tool writes to stderr, its own and the driver's (which logs from its reader
// thread too, hence the lock). A run of the same line is collapsed as syslog does: its first
// line is written and the rest counted, reported as "last message repeated N times" when a
// different line comes, when the same one comes again a second or more after the last report,
// or when the program ends. A port that has gone away otherwise fails to open hundreds of
// times a second, each failure a line.
class StderrLines {
  public:
    // Runs at normal program end, since gStderr is a static object, and writes the count still
    // open. The hard exit in SignalWatcher skips it.
    ~StderrLines() {
        std::lock_guard<std::mutex> lock(mutex_);
        reportRepeats();
    }

    // Must not throw, because the driver calls it through its log callback, from its reader thread
    // too.
    void write(const std::string& line) noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            // An example: the same line at 0, 0.2, 0.9 and 1.1 s. The first is written, the next
            // two are only counted, and the fourth raises the count to 3 and, more than a second
            // after the first, writes "last message repeated 3 times".
            if (written_ && line == last_) {
                ++repeats_;
                if (now - reported_ >= std::chrono::seconds(1)) {
                    reportRepeats();
                    reported_ = now;
                }
                return;
            }
            // The pending count goes out before the new line, so that it stands directly below the
            // message it refers to.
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
        // Does nothing when nothing was counted, so callers need not check. The count returns to 0
        // and later reports cover only what came since.
        if (repeats_ == 0) return;
        writeWholeLine("last message repeated " + std::to_string(repeats_) + " times");
        repeats_ = 0;
    }

    std::mutex mutex_;
    // The message as given to write(), without the clearing sequence or the repeat note, so that
    // comparisons see only the message.
    std::string last_;
    // Tells "nothing written yet" from an empty last line; without it, an empty first message
    // would count as a repeat.
    bool written_ = false;
    unsigned long repeats_ = 0;
    // When the current message was first written or last reported as repeated; the one-second
    // interval runs from here.
    std::chrono::steady_clock::time_point reported_;
};

StderrLines gStderr;

void writeStderrLine(const std::string& line) noexcept {
    gStderr.write(line);
}

void say(const std::string& message) {
    writeStderrLine("orvanectl: " + message);
}

std::string errnoText(int error) {
    return std::strerror(error);
}

// --- operation modes -------------------------------------------------------------------------

struct ModeName {
    const char* name;
    OpMode mode;
};

// Used in both directions: modeName prints these names and parseMode accepts them, so what info
// prints can be given to --mode. A mode added here also belongs in the list in kBusOptionsHelp.
constexpr ModeName kModes[] = {
    {"Config", OpMode::Config},   {"AccOnly", OpMode::AccOnly},
    {"MagOnly", OpMode::MagOnly}, {"GyroOnly", OpMode::GyroOnly},
    {"AccMag", OpMode::AccMag},   {"AccGyro", OpMode::AccGyro},
    {"MagGyro", OpMode::MagGyro}, {"AMG", OpMode::AMG},
    {"IMUPlus", OpMode::IMUPlus}, {"Compass", OpMode::Compass},
    {"M4G", OpMode::M4G},         {"NDOF_FMC_Off", OpMode::NDOF_FMC_Off},
    {"NDOF", OpMode::NDOF},
};

std::string modeName(OpMode mode) {
    for (const ModeName& m : kModes)
        if (m.mode == mode) return m.name;
    // Reached for a value outside the table, such as a garbled byte read back from the chip; 0x8C
    // gives "unknown (0x8C)".
    char text[32];
    std::snprintf(text, sizeof text, "unknown (0x%02X)", static_cast<unsigned>(mode));
    return text;
}

// Case does not matter and '-' stands for '_', so "ndof-fmc-off" works as well.
std::optional<OpMode> parseMode(std::string_view text) {
    // Lengths are compared first, so "NDOF" cannot match as the start of "NDOF_FMC_Off". The casts
    // to unsigned char are needed because tolower is undefined for negative values, which a plain
    // char holding a non-ASCII byte can have.
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            char c = a[i] == '-' ? '_' : a[i];
            if (std::tolower(static_cast<unsigned char>(c)) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    };
    for (const ModeName& m : kModes)
        if (same(text, m.name)) return m.mode;
    return std::nullopt;
}

// --- command line ----------------------------------------------------------------------------

enum class Format { Table, Csv, Jsonl };

// Holds the defaults until parseCommandLine has checked the whole line. Bus and limits are
// optional values because "not given" has a meaning of its own: a missing count streams without
// end and a missing timeout waits without limit.
struct Options {
    std::string command;
    std::vector<std::string> files;
    bool help = false;

    std::optional<std::string> i2cDevice;
    // Its presence is what selects the serial bus; there is no separate flag. parseCommandLine
    // refuses it together with i2cDevice.
    std::optional<std::string> uartPort;
    uint8_t address = 0x28;
    int baud = 115200;
    OpMode mode = OpMode::NDOF;
    LogLevel minLevel = LogLevel::Info;

    double rateHz = 10.0;
    Format format = Format::Table;
    std::optional<unsigned long> count;

    std::optional<std::string> savePath;
    std::optional<double> timeoutS;

    bool serial() const { return uartPort.has_value(); }
    std::string device() const {
        return serial() ? *uartPort : i2cDevice.value_or(kDefaultI2cDevice);
    }
};

struct OptionDef {
    // The long form, which applyOption compares against; -q therefore arrives there as "--quiet".
    const char* name;
    const char* shortName;  // or nullptr
    bool takesValue;
    const char* commands;  // the commands it applies to, space-separated; nullptr: all
};

// Adding an option takes an entry here, a branch in applyOption and a line in the help text.
// applyOption ignores a name it has no branch for, so a forgotten branch shows up as an option
// without effect.
constexpr OptionDef kOptionDefs[] = {
    {"--i2c", nullptr, true, nullptr},      {"--address", nullptr, true, nullptr},
    {"--uart", nullptr, true, nullptr},     {"--baud", nullptr, true, nullptr},
    {"--mode", nullptr, true, nullptr},     {"--quiet", "-q", false, nullptr},
    {"--verbose", "-v", false, nullptr},    {"--rate", nullptr, true, "stream"},
    {"--format", nullptr, true, "stream"},  {"--count", nullptr, true, "stream"},
    {"--save", nullptr, true, "calibrate"}, {"--timeout", nullptr, true, "calibrate"},
};

struct CommandDef {
    const char* name;
    // The exact number, not a maximum; parseCommandLine checks it, so a command with 1 here may
    // use files.front() without a test.
    size_t files;  // positional FILE arguments
    const char* summary;
    const char* usage;
    const char* details;
};

// Drives command lookup, the argument count and both help texts, in this order. Running a command
// is separate: a new entry also needs a branch in run(). The figures in the doctor text repeat
// kConsistencyReads and kBurstReads.
constexpr CommandDef kCommands[] = {
    {"info", 0, "bring the chip up; show its mode, calibration and failure counters", "info",
     "Brings the chip up in the mode given by --mode (default NDOF) and prints \"key: value\"\n"
     "lines: the bus, the bring-up result, the mode read back, the four calibration levels\n"
     "(0..3) and the driver's failure counters.\n"},
    {"read", 0, "read every output once", "read",
     "Reads every output in one burst and prints it: acceleration (m/s²), magnetic field (µT),\n"
     "angular rate (rad/s), the chip's Euler angles and the host's from the quaternion (degrees),\n"
     "the quaternion, linear acceleration and gravity (m/s²) and the temperature (°C).\n"},
    {"stream", 0, "print samples continuously as a table, CSV or JSON lines",
     "stream [--rate HZ] [--format table|csv|jsonl] [--count N]",
     "Reads every output in the background and prints one line per sample until --count\n"
     "samples were printed, or until Ctrl-C or SIGTERM (exit status 0 either way).\n"
     "\n"
     "  --rate HZ        samples per second, up to 1000 (default 10)\n"
     "  --format FORMAT  table (default), csv (with a header line) or jsonl (one JSON object\n"
     "                   per line)\n"
     "  --count N        stop after N samples\n"
     "\n"
     "Fields, in this order (also the CSV header and the JSON keys):\n"
     "  time                    host time of the sample: seconds since the Unix epoch with\n"
     "                          microseconds (the table shows local time of day instead)\n"
     "  roll pitch yaw          degrees, computed on the host from the chip's quaternion\n"
     "  accel_x accel_y accel_z acceleration, m/s²\n"
     "  gyro_x gyro_y gyro_z    angular rate, rad/s\n"
     "  temp                    temperature, °C\n"
     "A table on a terminal is a live single-line view.\n"},
    {"calibrate", 0, "show calibration progress until fully calibrated, then optionally save",
     "calibrate [--save FILE] [--timeout S]",
     "Shows the four calibration levels (0..3) with a hint for each sensor still short of 3,\n"
     "until all four reach 3.\n"
     "\n"
     "  --save FILE   then save the chip's 22 offset bytes to FILE (see load-cal)\n"
     "  --timeout S   give up after S seconds (exit status 1)\n"},
    {"load-cal", 1, "write a calibration file's offsets to the chip", "load-cal FILE",
     "Brings the chip up, writes the 22 offset bytes of FILE to it (as saved by save-cal or\n"
     "calibrate --save), reads them back and prints them in the chip's units. Fails when the\n"
     "file is missing or short, or when the chip reads back other offsets.\n"},
    {"save-cal", 1, "save the chip's calibration offsets to a file", "save-cal FILE",
     "Brings the chip up and saves its 22 offset bytes to FILE (replaced atomically), then\n"
     "prints them in the chip's units. Warns when the chip is not fully calibrated.\n"},
    {"doctor", 0, "check the device node, bus and chip for common problems", "doctor",
     "Runs the checks below, one line each (OK, WARN, FAIL, or SKIP when an earlier check\n"
     "failed), then a one-line verdict. Exit status 0 when every check is OK, 1 otherwise.\n"
     "  device       the device node exists and this user may read and write it\n"
     "  chip         a BNO055 answers (CHIP_ID) and comes up in the mode asked for\n"
     "  consistency  one register read 50 times gives the same answer every time\n"
     "  diagnostics  100 full reads, and the driver's failure counters afterwards\n"},
};

constexpr const char* kBusOptionsHelp =
    "Bus options (before or after the command):\n"
    "  --i2c DEVICE     i2c-dev node of the I2C bus (default /dev/i2c-1)\n"
    "  --address ADDR   7-bit I2C address, hex (0x28) or decimal (default 0x28; 0x29 when\n"
    "                   the chip's address pin is high)\n"
    "  --uart PORT      use the chip's serial interface on PORT instead of I2C\n"
    "  --baud RATE      serial speed: 115200 (default) or 9600\n"
    "  --mode NAME      operation mode for bring-up (default NDOF): Config AccOnly MagOnly\n"
    "                   GyroOnly AccMag AccGyro MagGyro AMG IMUPlus Compass M4G NDOF_FMC_Off\n"
    "                   NDOF\n"
    "  -q, --quiet      show only errors on stderr\n"
    "  -v, --verbose    also show the driver's debug messages\n"
    "  -h, --help       show help (for a command: orvanectl COMMAND --help)\n";

void printGeneralUsage() {
    std::printf("usage: orvanectl [BUS OPTIONS] COMMAND [OPTIONS]\n\n");
    std::printf("Drive a BNO055 orientation sensor on I2C or on its serial interface.\n\n");
    std::printf("Commands:\n");
    for (const CommandDef& c : kCommands)
        std::printf("  %-10s %s\n", c.name, c.summary);
    std::printf("\n%s\n", kBusOptionsHelp);
    std::printf("Exit status: 0 success, 1 the operation failed, 2 usage error.\n");
}

void printCommandUsage(const CommandDef& c) {
    std::printf("usage: orvanectl [BUS OPTIONS] %s\n\n%s\n%s", c.usage, c.details, kBusOptionsHelp);
}

// Gives nullptr for an empty name too. main uses that: a bare --help has no command and so leads
// to the general usage.
const CommandDef* findCommand(std::string_view name) {
    for (const CommandDef& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

const OptionDef* findOption(std::string_view name) {
    for (const OptionDef& o : kOptionDefs)
        if (name == o.name || (o.shortName && name == o.shortName)) return &o;
    return nullptr;
}

bool appliesTo(const OptionDef& option, std::string_view command) {
    if (!option.commands) return true;
    // Compares whole words, so a command does not match as part of a longer name. For a list "a
    // b", the first round tests "a" and removes "a "; the second finds no space, so substr returns
    // the rest, "b", and the loop ends after it.
    std::string_view list = option.commands;
    while (!list.empty()) {
        const size_t space = list.find(' ');
        if (list.substr(0, space) == command) return true;
        if (space == std::string_view::npos) break;
        list.remove_prefix(space + 1);
    }
    return false;
}

double parseNumber(const std::string& option, const std::string& text) {
    // strtod sets errno on a range error but does not clear it on success, so an old value has to
    // be removed first. The isfinite test refuses "inf" and "nan", which strtod accepts; callers
    // can then compare the result without thinking of NaN.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw UsageError("invalid value '" + text + "' for " + option + ": expected a number");
    return value;
}

unsigned long parseWhole(const std::string& option, const std::string& text, int base = 10) {
    // strtoul skips leading blanks and accepts a sign, turning "-1" into a huge number; asking for
    // a digit in first place rules both out. The check allows hex digits for any base, but "a5" in
    // base 10 still fails, because strtoul stops at the 'a' and `end` does not reach the end.
    const bool digits = !text.empty() && std::isxdigit(static_cast<unsigned char>(text[0]));
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (!digits || *end != '\0' || errno == ERANGE)
        throw UsageError("invalid value '" + text + "' for " + option +
                         ": expected a whole number");
    return value;
}

uint8_t parseAddress(const std::string& text) {
    // Only the 0x prefix makes the number hexadecimal: "0x28" is passed on as "28" in base 16 and
    // gives 40, while a plain "28" is decimal and means 0x1C. A lone "0x" is too short for the hex
    // branch and fails as a decimal number.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned long value =
        hex ? parseWhole("--address", text.substr(2), 16) : parseWhole("--address", text);
    // 0x00..0x02 and 0x78..0x7F are reserved by the I2C protocol.
    if (value < 0x03 || value > 0x77)
        throw UsageError("invalid value '" + text +
                         "' for --address: a 7-bit address is 0x03 to 0x77");
    return static_cast<uint8_t>(value);
}

void applyOption(Options& o, const OptionDef& opt, const std::string& value) {
    // Called in the order of the command line, so when an option is repeated, or -q and -v are
    // both given, the last one wins. Each value is checked here, with an exception for a bad one;
    // checks that involve several options are left to parseCommandLine.
    const std::string name = opt.name;
    if (name == "--i2c") {
        if (value.empty()) throw UsageError("--i2c needs a device path");
        o.i2cDevice = value;
    } else if (name == "--address") {
        o.address = parseAddress(value);
    } else if (name == "--uart") {
        if (value.empty()) throw UsageError("--uart needs a port path");
        o.uartPort = value;
    } else if (name == "--baud") {
        const unsigned long baud = parseWhole(name, value);
        if (baud != 9600 && baud != 115200)
            throw UsageError("invalid value '" + value + "' for --baud: use 115200 or 9600");
        o.baud = static_cast<int>(baud);
    } else if (name == "--mode") {
        const std::optional<OpMode> mode = parseMode(value);
        if (!mode) throw UsageError("unknown mode '" + value + "' (see orvanectl --help)");
        o.mode = *mode;
    } else if (name == "--quiet") {
        o.minLevel = LogLevel::Error;
    } else if (name == "--verbose") {
        o.minLevel = LogLevel::Debug;
    } else if (name == "--rate") {
        const double rate = parseNumber(name, value);
        // The exclusive lower bound keeps a zero or negative rate from reaching startAsyncReading.
        if (rate <= 0 || rate > 1000)
            throw UsageError("invalid value '" + value + "' for --rate: use 0 < HZ <= 1000");
        o.rateHz = rate;
    } else if (name == "--format") {
        if (value == "table") {
            o.format = Format::Table;
        } else if (value == "csv") {
            o.format = Format::Csv;
        } else if (value == "jsonl") {
            o.format = Format::Jsonl;
        } else {
            throw UsageError("invalid value '" + value + "' for --format: use table, csv or jsonl");
        }
    } else if (name == "--count") {
        const unsigned long count = parseWhole(name, value);
        // Zero is refused rather than read as "no limit", which is expressed by leaving the option
        // out.
        if (count == 0) throw UsageError("invalid value '0' for --count: use 1 or more");
        o.count = count;
    } else if (name == "--save") {
        if (value.empty()) throw UsageError("--save needs a file path");
        o.savePath = value;
    } else if (name == "--timeout") {
        const double seconds = parseNumber(name, value);
        if (seconds <= 0) throw UsageError("invalid value '" + value + "' for --timeout");
        o.timeoutS = seconds;
    }
}

// Options and the command may come in any order. Help wins over every other problem on the
// line, so "orvanectl stream --bogus --help" still shows the help.
Options parseCommandLine(int argc, char** argv) {
    Options o;
    // Options are collected first and applied after the loop, because whether one applies depends
    // on the command, which may come later on the line.
    std::vector<std::pair<const OptionDef*, std::string>> given;
    // Only the first problem is kept, and it is thrown after the loop, so that a --help further
    // along the line can still be seen.
    std::optional<std::string> firstError;
    auto error = [&](std::string message) {
        if (!firstError) firstError = std::move(message);
    };

    bool onlyPositional = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" and an empty argument are too short to be options and count as positional.
        // The first positional argument is the command, the later ones are its files.
        if (onlyPositional || arg.size() < 2 || arg[0] != '-') {
            if (o.command.empty()) {
                o.command = arg;
            } else {
                o.files.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            onlyPositional = true;
            continue;
        }
        // Splits at the first '=': "--save=a=b" gives the name "--save" and the value "a=b".
        // Without one, substr up to npos returns the whole argument as the name.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        const OptionDef* opt = findOption(name);
        if (!opt) {
            error("unknown option '" + name + "'");
            continue;
        }
        std::string value;
        if (!opt->takesValue) {
            if (equals != std::string::npos) error("option " + name + " takes no value");
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like, so "--timeout -5" gets as far as
            // the check in applyOption and is refused there with a message about the value.
            value = argv[++i];
        } else {
            error("option " + name + " needs a value");
            continue;
        }
        given.emplace_back(opt, value);
    }

    const CommandDef* command = nullptr;
    if (!o.command.empty()) {
        command = findCommand(o.command);
        if (!command) throw UsageError("unknown command '" + o.command + "'");
    }
    // Returns before any option is applied or checked; main reads only `help` and `command` in
    // this case.
    if (o.help) return o;
    if (firstError) throw UsageError(*firstError);
    if (!command) throw UsageError("no command given");

    for (const auto& [opt, value] : given) {
        if (!appliesTo(*opt, o.command))
            throw UsageError(std::string("option ") + opt->name + " does not apply to " +
                             o.command);
        applyOption(o, *opt, value);
    }
    // Options have been checked by now, so a misplaced option is reported ahead of a wrong number
    // of files. With zero files allowed, a mismatch means at least one is present and front() is
    // valid.
    if (o.files.size() != command->files) {
        if (command->files == 0)
            throw UsageError("unexpected argument '" + o.files.front() + "' for " + o.command);
        throw UsageError(o.command + " needs exactly one FILE");
    }
    if (o.uartPort && o.i2cDevice) throw UsageError("choose one bus: --i2c or --uart");
    // Looks at what was typed, not at the resulting values: address and baud have defaults, so
    // "--address 0x28" beside --uart could not be told from no --address at all.
    for (const auto& [opt, value] : given) {
        const std::string name = opt->name;
        if (o.uartPort && name == "--address")
            throw UsageError("--address applies to I2C only, not with --uart");
        if (!o.uartPort && name == "--baud") throw UsageError("--baud applies to --uart only");
    }
    return o;
}

// --- the device ------------------------------------------------------------------------------

std::string busDescription(const Options& o) {
    // Reads as "serial port PORT at 115200 baud" or "address 0x28 on DEVICE"; chipNotFoundMessage
    // puts it after "on" or "at". The path is joined outside the fixed buffer, so a long one is
    // not cut off.
    char text[64];
    if (o.serial()) {
        std::snprintf(text, sizeof text, " at %d baud", o.baud);
        return "serial port " + o.device() + text;
    }
    std::snprintf(text, sizeof text, "0x%02X", o.address);
    return "address " + std::string(text) + " on " + o.device();
}

std::string groupName(gid_t gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    // A zero return with `found` still null means that the group has no entry. That case, and an
    // error such as a buffer too small, fall back to the number, which still lets the user find
    // the group. The name lies inside `buffer` and is copied into the returned string before that
    // goes away.
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

// Why the device node cannot be used, with what usually fixes it; nothing when it looks fine.
std::optional<std::string> deviceNodeProblem(const Options& o) {
    const std::string path = o.device();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, since building the message strings may change errno.
        const int error = errno;
        if (error != ENOENT) return path + ": " + errnoText(error);
        if (o.serial()) return path + " does not exist: is the serial adapter plugged in?";
        return path +
               " does not exist: enable the I2C bus (on a Raspberry Pi: dtparam=i2c_arm=on) and "
               "load the i2c-dev module (modprobe i2c-dev)";
    }
    // Checked before the permissions, so that for a regular file the user is told about the wrong
    // path and not advised to join a group.
    if (!S_ISCHR(st.st_mode)) return path + " is not a character device";
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        return path + " is not readable and writable by this user: add the user to group '" +
               groupName(st.st_gid) + "' (then log in again), or run as root";
    }
    // This says only that the node exists and may be opened by this user; the bus or the chip
    // behind it may still fail.
    return std::nullopt;
}

std::string chipNotFoundMessage(const Options& o) {
    if (o.serial()) {
        return "no BNO055 answered on " + busDescription(o) +
               ": check power, TX/RX (crossed), the baud rate, and that the board is strapped for "
               "its serial interface";
    }
    return "no BNO055 answered at " + busDescription(o) +
           ": check power, wiring and the address (0x28, or 0x29 when the address pin is high)";
}

// Creates the handle without calling begin(), so that callers can install the logger first and see
// the messages of the bring-up.
BNO055 makeDevice(const Options& o) {
    if (o.serial()) {
        BNO055::UARTConfig config;
        config.port = *o.uartPort;
        config.baud = o.baud;
        return BNO055(config);
    }
    return BNO055(o.address, o.device());
}

void installLogger(BNO055& imu, LogLevel minLevel) {
    // The level is captured by value because the callback outlives this call. The comparison
    // relies on the LogLevel values rising with severity. The driver calls this from its reader
    // thread too, and writeStderrLine does the locking.
    imu.setLogger([minLevel](LogLevel level, std::string_view message) {
        if (level < minLevel) return;
        const char* tag = "error";
        switch (level) {
            case LogLevel::Debug: tag = "debug"; break;
            case LogLevel::Info: tag = "info"; break;
            case LogLevel::Warning: tag = "warning"; break;
            case LogLevel::Error: tag = "error"; break;
        }
        writeStderrLine(std::string(tag) + ": " + std::string(message));
    });
}

void bringUp(BNO055& imu, const Options& o) {
    // The node is examined only after a failure, and before the chip is blamed: a missing device
    // or permission is the more exact explanation. If the node looks fine, the message turns to
    // power, wiring and address.
    if (imu.begin(o.mode)) return;
    if (std::optional<std::string> problem = deviceNodeProblem(o)) throw Failure(*problem);
    throw Failure(chipNotFoundMessage(o));
}

// A handle with the tool's logger, brought up in the mode asked for.
BNO055 openChip(const Options& o) {
    BNO055 imu = makeDevice(o);
    installLogger(imu, o.minLevel);
    bringUp(imu, o);
    return imu;
}

void warn(const Options& o, const std::string& message) {
    // Follows the same level as the driver's messages, so --quiet silences these warnings as well.
    // They do not affect the exit status.
    if (o.minLevel <= LogLevel::Warning) say("warning: " + message);
}

// --- Ctrl-C and the reader's samples ---------------------------------------------------------

// A sample stamped with the host's time when the reader delivered it.
struct TimedSample {
    // At around 1.7e9 s a double still resolves about 0.24 µs, enough for the six decimals that
    // CSV and JSON print.
    double time;  // seconds since the Unix epoch
    BNO055::AllData data;
};

// Hands samples from the reader's thread to the main thread, which alone writes stdout, and
// carries the stop request from the signal thread.
class Mailbox {
  public:
    // Runs on the reader's thread, where nothing may throw.
    void post(const BNO055::AllData& data) noexcept {
        // Taken before the lock, so that waiting for the main thread does not shift the time of
        // the sample.
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A stalled stdout must not make the queue grow without bound.
            if (queue_.size() >= kMaxQueued) {
                // The oldest sample goes, so a reader that catches up continues with recent data.
                // dropped_ counts the loss, and runStream reports it at the end.
                queue_.pop_front();
                ++dropped_;
            }
            try {
                queue_.push_back({now, data});
            } catch (const std::bad_alloc&) {
                // An exception leaving a noexcept function would end the program, so a sample that
                // finds no memory is counted as dropped.
                ++dropped_;
            }
        }
        changed_.notify_one();
    }

    void requestStop() {
        {
            // The flag is set under the lock so that a waiter cannot test it, miss the change and
            // then sleep through the notification. It is not cleared again: once requested, a stop
            // holds for the life of the mailbox.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
    }

    bool stopRequested() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    // Waits for samples and moves them into `out`; false once a stop was requested.
    bool take(std::vector<TimedSample>& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before sleeping and after each wake-up, so a sample or stop that
        // came earlier is not missed and a spurious wake-up does no harm.
        changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // A stop takes precedence over waiting samples, which then remain unprinted, so Ctrl-C
        // ends a stream at once even with a long backlog.
        if (stop_) return false;
        // Replaces what `out` held before. Samples are moved out as a batch so that the caller
        // prints without holding the lock and a slow terminal does not hold up the reader thread.
        out.assign(queue_.begin(), queue_.end());
        queue_.clear();
        return true;
    }

    // True when a stop was requested before `timeout` passed.
    bool waitForStop(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns the value of the condition: true as soon as a stop is requested, false when the
        // time ran out. runCalibrate uses it as a sleep that Ctrl-C can cut short.
        return changed_.wait_for(lock, timeout, [this] { return stop_; });
    }

    uint64_t dropped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

  private:
    // Ten seconds of samples at the highest rate, 1000 per second.
    static constexpr size_t kMaxQueued = 10000;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TimedSample> queue_;
    uint64_t dropped_ = 0;
    bool stop_ = false;
};

// SIGINT and SIGTERM are blocked in every thread (the driver's reader threads inherit the mask
// from the main thread, so create this before the handle) and taken by sigwait on a thread of
// its own: the driver's blocking calls are never interrupted by them, and the stop request is
// an ordinary function call instead of async-signal-safe code. A second signal ends the program
// at once, for when a stop hangs on a dead bus.
class SignalWatcher {
  public:
    explicit SignalWatcher(std::function<void()> onSignal) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        // Has to come before the thread is started, so that the thread inherits the mask and
        // sigwait can take the signals. pthread functions return the error number instead of
        // setting errno, hence the explicit code in the exception.
        const int error = ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_sigmask");
        thread_ = std::thread([this, onSignal = std::move(onSignal)] {
            bool seen = false;
            for (;;) {
                int signal = 0;
                if (::sigwait(&signals_, &signal) != 0) continue;
                // Tested before `seen`: the SIGTERM that the destructor sends to wake this thread
                // must not count as the user's second signal and end the program.
                if (closing_.load()) return;
                // The shell's convention for death by a signal: 130 for SIGINT (2), 143 for
                // SIGTERM (15). _Exit runs no destructors, which is the point, as one of them may
                // be what hangs.
                if (seen) std::_Exit(128 + signal);
                seen = true;
                // Runs on this thread and at most once, so the callback has to be usable from a
                // thread other than the main one; Mailbox::requestStop locks for that reason.
                onSignal();
            }
        });
    }

    // The signals stay blocked: one arriving now would only cut the teardown short.
    ~SignalWatcher() {
        // Must precede the signal, or the thread would wake, find the flag unset and take the
        // SIGTERM for a request to stop. The join then ensures that the thread no longer uses the
        // members when they are destroyed.
        closing_.store(true);
        ::pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

    // The thread holds `this`, so the object must stay where it was created.
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

  private:
    sigset_t signals_{};
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

// --- output helpers --------------------------------------------------------------------------

constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;

// The attribute makes the compiler check the arguments against the pattern, as it does for printf.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    // The first vsnprintf uses up `args`, so the second pass needs a copy made beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, pattern, args);  // measure first
    va_end(args);
    std::string text;
    // An encoding error gives a negative n, which like an empty result leads to an empty string.
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        // n characters, and the terminating NUL over the string's own terminator.
        std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    }
    va_end(again);
    return text;
}

std::string xyz(const Vector3& v) {
    return format("x=%.3f y=%.3f z=%.3f", v.x, v.y, v.z);
}

// JSON has no NaN or infinity.
std::string jsonNumber(double value, int decimals) {
    // Without this, "nan" or "inf" would appear in the output and JSON parsers would reject the
    // line. "%.*f" takes the number of decimals from the argument before the value.
    if (!std::isfinite(value)) return "null";
    return format("%.*f", decimals, value);
}

std::string calibrationLevels(const CalibrationStatus& s) {
    return format("sys=%u gyro=%u accel=%u mag=%u", s.sys, s.gyro, s.accel, s.mag);
}

// Offsets in register order from the bytes of a calibration file (little-endian words).
Offsets decodeOffsets(const std::vector<uint8_t>& bytes) {
    // The caller must pass at least 22 bytes, as nothing is checked here; runSaveCal and
    // runLoadCal both test the length first.
    std::array<int16_t, 11> words{};
    for (size_t i = 0; i < words.size(); ++i) {
        // Low byte first. For the bytes F6 FF this gives 0xF6 | 0xFF00 = 0xFFF6, that is 65526,
        // and the conversion to a signed 16-bit value makes it -10.
        const auto u = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        words[i] = static_cast<int16_t>(u);
    }
    // Filled by position, so this depends on Offsets declaring its members in the order of the
    // words in the file. Reordering them there would silently swap values here.
    return {words[0], words[1], words[2], words[3], words[4], words[5],
            words[6], words[7], words[8], words[9], words[10]};
}

bool sameOffsets(const Offsets& a, const Offsets& b) {
    return a.accelOffsetX == b.accelOffsetX && a.accelOffsetY == b.accelOffsetY &&
           a.accelOffsetZ == b.accelOffsetZ && a.magOffsetX == b.magOffsetX &&
           a.magOffsetY == b.magOffsetY && a.magOffsetZ == b.magOffsetZ &&
           a.gyroOffsetX == b.gyroOffsetX && a.gyroOffsetY == b.gyroOffsetY &&
           a.gyroOffsetZ == b.gyroOffsetZ && a.accelRadius == b.accelRadius &&
           a.magRadius == b.magRadius;
}

// Prints the raw integers without converting them, so the output of save-cal and load-cal can be
// compared line by line.
void printOffsets(const Offsets& f) {
    std::printf("accel_offset: x=%d y=%d z=%d\n", f.accelOffsetX, f.accelOffsetY, f.accelOffsetZ);
    std::printf("mag_offset: x=%d y=%d z=%d\n", f.magOffsetX, f.magOffsetY, f.magOffsetZ);
    std::printf("gyro_offset: x=%d y=%d z=%d\n", f.gyroOffsetX, f.gyroOffsetY, f.gyroOffsetZ);
    std::printf("accel_radius: %d\n", f.accelRadius);
    std::printf("mag_radius: %d\n", f.magRadius);
}

class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        // A negative descriptor is accepted and left alone, so the result of open() can be wrapped
        // first and tested afterwards.
        if (fd_ >= 0) ::close(fd_);
    }
    // With two owners the descriptor would be closed twice, the second time perhaps after its
    // number had been reused.
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Up to `limit` bytes from the start of `path`.
std::vector<uint8_t> readFileStart(const std::string& path, size_t limit) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw Failure("cannot read " + path + ": " + errnoText(errno));
    std::vector<uint8_t> bytes(limit);
    size_t have = 0;
    // One read may return less than asked for, so it is repeated until the limit or the end of the
    // file. A short file gives a short vector rather than an error; judging the length is up to
    // the caller. Bytes beyond the limit are not looked at.
    while (have < limit) {
        const ssize_t n = ::read(file.get(), bytes.data() + have, limit - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("cannot read " + path + ": " + errnoText(errno));
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

// --- commands --------------------------------------------------------------------------------

int runInfo(const Options& o) {
    std::printf("bus: %s\n", o.serial() ? "serial" : "i2c");
    std::printf("device: %s\n", o.device().c_str());
    if (o.serial()) {
        std::printf("baud: %d\n", o.baud);
    } else {
        std::printf("address: 0x%02X\n", o.address);
    }
    // Sent before the bring-up, so that the bus in question is visible while it runs and stands
    // above any driver messages on a shared terminal.
    std::fflush(stdout);

    // The steps of openChip are spelled out here so that a failure can add "begin: failed" to the
    // output before the exception goes on to main, which prints the reason and returns 1.
    BNO055 imu = makeDevice(o);
    installLogger(imu, o.minLevel);
    try {
        bringUp(imu, o);
    } catch (const Failure&) {
        std::printf("begin: failed\n");
        throw;
    }
    std::printf("begin: ok\n");

    const OpMode mode = imu.getMode();
    std::printf("mode: %s\n", modeName(mode).c_str());
    // A different mode is only a warning: the output already shows the mode read back, and the
    // exit status stays 0.
    if (mode != o.mode)
        warn(o, "the chip reports mode " + modeName(mode) + ", not " + modeName(o.mode));
    const CalibrationStatus cal = imu.getCalibrationStatus();
    std::printf("calibration_sys: %u\n", cal.sys);
    std::printf("calibration_gyro: %u\n", cal.gyro);
    std::printf("calibration_accel: %u\n", cal.accel);
    std::printf("calibration_mag: %u\n", cal.mag);
    std::printf("fully_calibrated: %s\n", cal.isFullyCalibrated() ? "yes" : "no");
    // Fetched last, after the reads of the mode and the calibration levels.
    const Diagnostics d = imu.getDiagnostics();
    std::printf("read_failures: %u\n", d.read_failures);
    std::printf("write_failures: %u\n", d.write_failures);
    std::printf("reconnect_attempts: %u\n", d.reconnect_attempts);
    return kExitOk;
}

int runRead(const Options& o) {
    BNO055 imu = openChip(o);
    const std::optional<BNO055::AllData> d = imu.getAllDataNoexcept();
    if (!d) throw Failure("reading the chip's outputs failed");
    // Two sets of angles are printed so that they can be compared: the chip's own, which come in
    // radians and are converted below, and those computed here from the quaternion, already in
    // degrees.
    const Vector3 host = orvane::toEulerDegrees(d->quat);
    std::printf("acceleration: %s m/s²\n", xyz(d->accel).c_str());
    std::printf("magnetic_field: %s µT\n", xyz(d->mag).c_str());
    std::printf("angular_rate: %s rad/s\n", xyz(d->gyro).c_str());
    std::printf("euler_chip: roll=%.3f pitch=%.3f heading=%.3f °\n", d->euler.x * kRadToDeg,
                d->euler.y * kRadToDeg, d->euler.z * kRadToDeg);
    std::printf("euler_quaternion: roll=%.3f pitch=%.3f yaw=%.3f °\n", host.x, host.y, host.z);
    std::printf("quaternion: w=%.4f x=%.4f y=%.4f z=%.4f\n", d->quat.w, d->quat.x, d->quat.y,
                d->quat.z);
    std::printf("linear_acceleration: %s m/s²\n", xyz(d->linear_accel).c_str());
    std::printf("gravity: %s m/s²\n", xyz(d->gravity).c_str());
    std::printf("temperature: %d °C\n", d->temp);
    return kExitOk;
}

std::string timeOfDay(double epochSeconds) {
    // The cast cuts off the fraction, which then gives the milliseconds: a time ending in .25
    // leaves 0.25 * 1000 = 250. The cap at 999 keeps the field at three digits whatever the
    // rounding does.
    const auto whole = static_cast<time_t>(epochSeconds);
    const int millis = static_cast<int>((epochSeconds - static_cast<double>(whole)) * 1000.0);
    tm local{};
    if (!::localtime_r(&whole, &local)) return "?";
    return format("%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  std::min(millis, 999));
}

std::string sampleLine(const TimedSample& s, Format f) {
    // Returns the line without an end, because runStream ends it differently for a live view and
    // for ordinary output. Fields and their order have to match kTableHeader, kCsvHeader and the
    // field list in the help for stream.
    const BNO055::AllData& d = s.data;
    const Vector3 e = orvane::toEulerDegrees(d.quat);
    switch (f) {
        case Format::Table:
            return format("%-12s %7.2f %7.2f %7.2f %8.3f %8.3f %8.3f %8.4f %8.4f %8.4f %5d",
                          timeOfDay(s.time).c_str(), e.x, e.y, e.z, d.accel.x, d.accel.y, d.accel.z,
                          d.gyro.x, d.gyro.y, d.gyro.z, d.temp);
        case Format::Csv:
            return format("%.6f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.4f,%.4f,%.4f,%d", s.time, e.x, e.y,
                          e.z, d.accel.x, d.accel.y, d.accel.z, d.gyro.x, d.gyro.y, d.gyro.z,
                          d.temp);
        case Format::Jsonl:
            return "{\"time\": " + jsonNumber(s.time, 6) + ", \"roll\": " + jsonNumber(e.x, 3) +
                   ", \"pitch\": " + jsonNumber(e.y, 3) + ", \"yaw\": " + jsonNumber(e.z, 3) +
                   ", \"accel_x\": " + jsonNumber(d.accel.x, 3) +
                   ", \"accel_y\": " + jsonNumber(d.accel.y, 3) +
                   ", \"accel_z\": " + jsonNumber(d.accel.z, 3) +
                   ", \"gyro_x\": " + jsonNumber(d.gyro.x, 4) +
                   ", \"gyro_y\": " + jsonNumber(d.gyro.y, 4) +
                   ", \"gyro_z\": " + jsonNumber(d.gyro.z, 4) +
                   ", \"temp\": " + std::to_string(d.temp) + "}";
    }
    return {};
}

// Printed once before the first sample, and only for CSV; in JSON lines the keys are part of every
// line.
constexpr const char* kCsvHeader =
    "time,roll,pitch,yaw,accel_x,accel_y,accel_z,gyro_x,gyro_y,gyro_z,temp";
// The spacing follows the field widths of the table pattern in sampleLine, for example 12
// characters for the time and 8 for an acceleration; change both together.
constexpr const char* kTableHeader =
    "time            roll   pitch     yaw  accel_x  accel_y  accel_z   gyro_x   gyro_y   gyro_z  "
    "temp";

// Clears the live-line flag however the stream ends.
struct LiveLine {
    // Turns the flag off as well as on: with `active` false the stream is ordinary output and
    // messages need not clear a line.
    explicit LiveLine(bool active) : active(active) { gLiveLine.store(active); }
    ~LiveLine() { gLiveLine.store(false); }
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;
    const bool active;
};

// False once stdout is gone (a closed pipe ends the stream like Ctrl-C does).
bool flushOutput() {
    // Both tests are needed: printf may have failed earlier, when it emptied a full buffer, and
    // that error stays in the stream's flag even if this flush succeeds. Since main ignores
    // SIGPIPE, a closed pipe arrives here as such a failure.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

int runStream(const Options& o) {
    // Order matters: the watcher blocks the signals before the handle can start threads that
    // inherit the mask. Destruction runs backwards, so the handle goes first and the mailbox,
    // which both the reader's callback and the watcher use, goes last.
    Mailbox mailbox;
    SignalWatcher signals([&mailbox] { mailbox.requestStop(); });
    BNO055 imu = openChip(o);
    // A stop during the bring-up is noticed here, before a header is printed, and counts as an
    // ordinary end.
    if (mailbox.stopRequested()) return kExitOk;

    const LiveLine live(o.format == Format::Table && ::isatty(STDOUT_FILENO));
    if (o.format == Format::Csv) std::printf("%s\n", kCsvHeader);
    if (o.format == Format::Table) std::printf("%s\n", kTableHeader);
    // Flushed at once so that the reader of a pipe gets the header without waiting for the first
    // sample. If stdout is already closed, there is no one to stream to.
    if (!flushOutput()) return kExitOk;

    if (!imu.startAsyncReading(o.rateHz, [&mailbox](const BNO055::AllData& d) { mailbox.post(d); }))
        throw Failure("could not start reading");

    unsigned long printed = 0;
    std::vector<TimedSample> batch;
    bool outputOpen = true;
    // The count is tested before take(), so after the last sample the loop ends instead of waiting
    // for another one. take() itself returns false on a stop.
    while (outputOpen && (!o.count || printed < *o.count) && mailbox.take(batch)) {
        for (const TimedSample& s : batch) {
            // A batch may hold more than is still wanted: with --count 5, three printed and four
            // in the batch, two are printed and the rest dropped.
            if (o.count && printed == *o.count) break;
            const std::string line = sampleLine(s, o.format);
            if (live.active) {
                std::printf("\r%s\033[K", line.c_str());
            } else {
                std::printf("%s\n", line.c_str());
            }
            ++printed;
        }
        // Once per batch: at a low rate that is practically each sample, and when samples pile up
        // it saves system calls.
        outputOpen = flushOutput();
    }
    // The reader is stopped before the dropped samples are counted and reported.
    imu.stopAsyncReading();
    // Moves the cursor off the live line, so that the shell prompt or the warning below does not
    // land on it.
    if (live.active && outputOpen) {
        std::printf("\n");
        flushOutput();
    }
    if (const uint64_t dropped = mailbox.dropped())
        warn(o, std::to_string(dropped) + " samples dropped: output too slow");
    return kExitOk;
}

// What to do for each sensor that is not calibrated yet.
std::string calibrationHints(const CalibrationStatus& s) {
    std::string hints;
    auto add = [&hints](const char* hint) {
        if (!hints.empty()) hints += "; ";
        hints += hint;
    };
    if (s.gyro < 3) add("gyro: keep still for a few seconds");
    if (s.accel < 3) add("accel: hold still in six orientations, each face up in turn");
    if (s.mag < 3) add("mag: move slowly in a figure-eight");
    // Shown only when the three sensors have reached 3; until then their own hints say what to do.
    // With gyro=3, accel=1, mag=3 and sys=0 the result is the accel hint alone. When the four
    // levels are at 3 the result is empty, and runCalibrate then prints no brackets.
    if (s.sys < 3 && s.gyro == 3 && s.accel == 3 && s.mag == 3)
        add("sys: keep moving gently until it settles");
    return hints;
}

int runCalibrate(const Options& o) {
    Mailbox mailbox;
    SignalWatcher signals([&mailbox] { mailbox.requestStop(); });
    BNO055 imu = openChip(o);

    const LiveLine live(::isatty(STDOUT_FILENO));
    // Started after the bring-up, whose duration therefore does not count towards --timeout.
    const auto start = std::chrono::steady_clock::now();
    // Empty until the first line is out, which makes the first pass print whatever the levels are.
    // After that a line appears only when a level changes, so a log file does not fill with
    // repeats.
    std::optional<CalibrationStatus> shown;
    // Declared outside the loop so that a failed poll leaves the previous levels in place rather
    // than showing a drop that did not happen.
    CalibrationStatus status;
    bool done = false;
    while (!mailbox.stopRequested()) {
        try {
            status = imu.getCalibrationStatus();
        } catch (const orvane::IMUError&) {
            // Already reported by the driver; a later poll may succeed.
        }
        done = status.isFullyCalibrated();
        const bool changed = !shown || shown->sys != status.sys || shown->gyro != status.gyro ||
                             shown->accel != status.accel || shown->mag != status.mag;
        if (changed) {
            std::string line = "calibration: " + calibrationLevels(status);
            const std::string hints = calibrationHints(status);
            if (!hints.empty()) line += "  (" + hints + ")";
            // The live view overwrites its line and erases what a longer earlier one left behind;
            // otherwise the levels come as separate lines.
            std::printf(live.active ? "\r%s\033[K" : "%s\n", line.c_str());
            std::fflush(stdout);
            shown = status;
        }
        if (done) break;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Tested after the poll and after `done`, so a calibration completed in the last poll
        // still succeeds, and even a very short timeout gets one look at the chip.
        if (o.timeoutS && elapsed >= *o.timeoutS) break;
        mailbox.waitForStop(std::chrono::milliseconds(100));
    }
    if (live.active) std::printf("\n");

    // Without `done` the loop can have ended only by a stop or by the timeout. With the stop
    // handled first, the timeout must have been given, and reading *o.timeoutS is valid. Unlike in
    // stream, an interruption is a failure here, since the calibration was not reached.
    if (!done) {
        const std::string levels = calibrationLevels(status);
        if (mailbox.stopRequested()) throw Failure("interrupted before full calibration");
        throw Failure(format("not fully calibrated after %g s (%s)", *o.timeoutS, levels.c_str()));
    }
    std::printf("calibrated: yes\n");
    if (o.savePath) {
        // Reached only with full calibration, so a file is not written after a timeout or Ctrl-C.
        if (!imu.saveCalibrationFile(*o.savePath))
            throw Failure("could not save the calibration to " + *o.savePath);
        std::printf("saved: %s\n", o.savePath->c_str());
    }
    return kExitOk;
}

int runSaveCal(const Options& o) {
    const std::string& path = o.files.front();
    BNO055 imu = openChip(o);
    try {
        // An incomplete calibration is allowed, with a warning; it does not stop the save or
        // change the exit status.
        const CalibrationStatus s = imu.getCalibrationStatus();
        if (!s.isFullyCalibrated())
            warn(o, "the chip is not fully calibrated (" + calibrationLevels(s) +
                        "): the saved offsets may be poor");
    } catch (const orvane::IMUError&) {
        // Only the warning is lost; the offsets can still be saved.
    }
    if (!imu.saveCalibrationFile(path)) throw Failure("could not save the calibration to " + path);
    // Show what landed in the file, read back from it.
    const std::vector<uint8_t> bytes = readFileStart(path, kCalibrationFileBytes);
    // readFileStart returns no more than 22 bytes, so a difference can only mean too few. This
    // check also protects decodeOffsets, which reads 22 bytes without testing.
    if (bytes.size() != kCalibrationFileBytes) throw Failure(path + " is incomplete");
    std::printf("saved: %s\n", path.c_str());
    printOffsets(decodeOffsets(bytes));
    return kExitOk;
}

int runLoadCal(const Options& o) {
    const std::string& path = o.files.front();
    // Checked before bring-up, which takes most of a second, and for a clearer message.
    const std::vector<uint8_t> bytes = readFileStart(path, kCalibrationFileBytes);
    // Only a short file is refused; in a longer one the bytes after the first 22 are ignored by
    // this check and by the comparison below.
    if (bytes.size() < kCalibrationFileBytes) {
        throw Failure(format("%s holds %zu bytes; a calibration file holds %zu", path.c_str(),
                             bytes.size(), kCalibrationFileBytes));
    }
    BNO055 imu = openChip(o);
    // The driver is given the path and not the bytes read above, which serve only for the length
    // check and for the comparison with what the chip returns.
    if (!imu.loadCalibrationFile(path))
        throw Failure("could not load the calibration from " + path);
    // A failed offset write shows only in the driver's log, so confirm what the chip holds.
    Offsets chip;
    if (!imu.getSensorOffsets(chip)) throw Failure("could not read the offsets back from the chip");
    std::printf("loaded: %s\n", path.c_str());
    // Printed before the comparison, so that on a mismatch the user also sees what the chip
    // actually holds.
    printOffsets(chip);
    if (!sameOffsets(chip, decodeOffsets(bytes)))
        throw Failure("the chip reads back other offsets than " + path + " holds");
    return kExitOk;
}

// --- doctor ----------------------------------------------------------------------------------

enum class Verdict { Ok, Warn, Fail, Skip };

class Report {
  public:
    void line(Verdict v, const char* check, const std::string& detail) {
        // Indexed by the value of the verdict, so the order has to follow the enum.
        static constexpr const char* kTags[] = {"OK", "WARN", "FAIL", "SKIP"};
        std::printf("%-4s  %s: %s\n", kTags[static_cast<int>(v)], check, detail.c_str());
        // Flushed line by line because later checks can take a while, and to keep the lines in
        // sequence with driver messages on stderr.
        std::fflush(stdout);
        // A skipped check is not listed as a problem: the check that caused the skip is already
        // there. A warning does count, so it makes healthy() false and the exit status 1.
        if (v == Verdict::Warn || v == Verdict::Fail) {
            if (!problems_.empty()) problems_ += ", ";
            problems_ += check;
        }
    }
    bool healthy() const { return problems_.empty(); }
    const std::string& problems() const { return problems_; }

  private:
    std::string problems_;
};

constexpr int kConsistencyReads = 50;
constexpr int kBurstReads = 100;

// The public API has no raw CHIP_ID read, so consistency is judged on OPR_MODE: bring-up wrote
// it and nothing changes it afterwards, so every read must return the same byte. Temperature
// drifts on real hardware and the calibration levels rise, so neither would do. Any difference
// between the reads is a corrupted transfer; the typical cause on I2C is a bus master that
// mishandles the chip's clock stretching (the Raspberry Pi's hardware I2C does), which flips
// the first bit clocked out, bit 7.
void checkConsistency(Report& report, BNO055& imu, const Options& o) {
    std::vector<uint8_t> values;
    int failed = 0;
    for (int i = 0; i < kConsistencyReads; ++i) {
        // A read that throws is counted apart from the answers: it says nothing about which value
        // is right, and is judged further down.
        try {
            values.push_back(static_cast<uint8_t>(imu.getMode()));
        } catch (const orvane::IMUError&) {
            ++failed;
        }
    }
    // The value most reads agree on; the rest differ from it.
    uint8_t common = 0;
    int commonCount = 0;
    // Counts each answer against all of them; with 50 reads the quadratic cost does not matter. On
    // a tie the strict comparison keeps the value seen first. Example: 48 reads of 0x0C and two of
    // 0x8C give 0x0C with a count of 48, so two differ, both by bit 7.
    for (uint8_t candidate : values) {
        int n = 0;
        for (uint8_t v : values)
            n += v == candidate;
        if (n > commonCount) {
            common = candidate;
            commonCount = n;
        }
    }
    const int differing = static_cast<int>(values.size()) - commonCount;
    // Differing answers are reported ahead of failed reads because they point to corrupted data.
    // The order of the three tests also matters below: when no read succeeded, `common` is still
    // the initial 0, and the test for failures returns before that 0 could be compared with the
    // mode.
    if (differing > 0) {
        std::string advice;
        if (o.serial()) {
            advice =
                "bytes are corrupted on the way; over I2C this is the classic sign of clock "
                "stretching mishandled by the bus master, over serial check wiring, ground, cable "
                "length and the baud rate";
        } else {
            advice =
                "inconsistent answers usually mean a bus that mishandles clock stretching: lower "
                "the I2C bus speed (e.g. dtparam=i2c_arm_baudrate=10000), use the software I2C "
                "overlay (i2c-gpio), or use the chip's serial interface";
        }
        report.line(Verdict::Fail, "consistency",
                    format("mode register read %d times: %d answers differed from 0x%02X; ",
                           kConsistencyReads, differing, common) +
                        advice);
        return;
    }
    if (failed > 0) {
        report.line(
            Verdict::Fail, "consistency",
            format("%d of %d reads of the mode register failed", failed, kConsistencyReads));
        return;
    }
    // The answers agree with each other but not with the request, so the transfers look consistent
    // and this is a warning rather than a failure.
    if (common != static_cast<uint8_t>(o.mode)) {
        report.line(Verdict::Warn, "consistency",
                    format("mode register read %d times, always 0x%02X, but %s (0x%02X) was set",
                           kConsistencyReads, common, modeName(o.mode).c_str(),
                           static_cast<unsigned>(o.mode)));
        return;
    }
    report.line(Verdict::Ok, "consistency",
                format("mode register read %d times, always 0x%02X (%s)", kConsistencyReads, common,
                       modeName(o.mode).c_str()));
}

void checkDiagnostics(Report& report, BNO055& imu, const Options& o) {
    int failed = 0;
    for (int i = 0; i < kBurstReads; ++i)
        if (!imu.getAllDataNoexcept()) ++failed;
    // Fetched after the loop, and from the same handle that did the bring-up and the consistency
    // reads, so it is not limited to these 100 reads.
    const Diagnostics d = imu.getDiagnostics();
    const std::string counters = format(
        "%d full reads, %d failed; counters: %u read failures, %u write failures, %u "
        "reconnects",
        kBurstReads, failed, d.read_failures, d.write_failures, d.reconnect_attempts);
    const std::string advice = o.serial() ? "; check wiring, ground, power and cable length"
                                          : "; check wiring, pull-ups, power and cable length";
    // A failed full read or a reconnect is a failure. Counted failures without either mean that
    // the 100 reads still succeeded, which is reported as a warning.
    if (failed > 0 || d.reconnect_attempts > 0) {
        report.line(Verdict::Fail, "diagnostics", counters + advice);
    } else if (d.read_failures > 0 || d.write_failures > 0) {
        report.line(Verdict::Warn, "diagnostics", counters + " (retried successfully)" + advice);
    } else {
        report.line(Verdict::Ok, "diagnostics", counters);
    }
}

int runDoctor(const Options& o) {
    Report report;
    // Goes false at the first failure that makes the later checks pointless; those are then listed
    // as SKIP, so the report has a line for each of its four checks either way.
    bool usable = true;
    if (std::optional<std::string> problem = deviceNodeProblem(o)) {
        report.line(Verdict::Fail, "device", *problem);
        usable = false;
    } else {
        report.line(Verdict::Ok, "device", o.device() + " is readable and writable");
    }

    // Empty until the device node has passed its check, so no handle is created for a node that
    // cannot be used.
    std::optional<BNO055> imu;
    if (usable) {
        imu.emplace(makeDevice(o));
        installLogger(*imu, o.minLevel);
        // Calls begin() directly, not through bringUp, because here a failure has to become a line
        // of the report and not an exception that ends it.
        if (imu->begin(o.mode)) {
            report.line(Verdict::Ok, "chip",
                        "BNO055 answered (CHIP_ID 0xA0) and came up in " + modeName(o.mode));
        } else {
            report.line(Verdict::Fail, "chip", chipNotFoundMessage(o));
            usable = false;
        }
    } else {
        report.line(Verdict::Skip, "chip", "needs the device");
    }

    if (usable) {
        checkConsistency(report, *imu, o);
        checkDiagnostics(report, *imu, o);
    } else {
        report.line(Verdict::Skip, "consistency", "needs the chip");
        report.line(Verdict::Skip, "diagnostics", "needs the chip");
    }

    if (report.healthy()) {
        std::printf("verdict: healthy\n");
        return kExitOk;
    }
    std::printf("verdict: problems found (%s)\n", report.problems().c_str());
    return kExitFailed;
}

int run(const Options& o) {
    if (o.command == "info") return runInfo(o);
    if (o.command == "read") return runRead(o);
    if (o.command == "stream") return runStream(o);
    if (o.command == "calibrate") return runCalibrate(o);
    if (o.command == "load-cal") return runLoadCal(o);
    if (o.command == "save-cal") return runSaveCal(o);
    if (o.command == "doctor") return runDoctor(o);
    // parseCommandLine has already refused unknown commands, so this is reached only if kCommands
    // gains an entry without a branch above.
    throw UsageError("unknown command '" + o.command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe shows up as a failed write, which the commands handle, instead of killing
    // the program in the middle of a stream.
    std::signal(SIGPIPE, SIG_IGN);
    int status = kExitOk;
    try {
        const Options o = parseCommandLine(argc, argv);
        if (o.help) {
            // Without a command the lookup finds nothing and the general usage is shown. Help goes
            // to stdout with status 0, whereas usage errors go to stderr with 2.
            if (const CommandDef* c = findCommand(o.command)) {
                printCommandUsage(*c);
            } else {
                printGeneralUsage();
            }
            return kExitOk;
        }
        status = run(o);
    } catch (const UsageError& e) {
        say(e.what());
        say("run 'orvanectl --help' for usage");
        return kExitUsage;
    } catch (const Failure& e) {
        // Pushes out what the command printed so far, so that on a shared terminal the error
        // follows the output. The more specific handlers stand first because both exception types
        // derive from std::runtime_error and the last one would otherwise catch them.
        std::fflush(stdout);
        say(e.what());
        return kExitFailed;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        say(e.what());
        return kExitFailed;
    }
    // Output still in the buffer can fail only now, for example on a full disk, and that must not
    // pass as success. A closed pipe is excepted: a reader that stops early, such as head, has
    // what it wanted.
    if (std::fflush(stdout) != 0 && errno != EPIPE) {
        say("writing the output failed: " + errnoText(errno));
        return kExitFailed;
    }
    return status;
}
