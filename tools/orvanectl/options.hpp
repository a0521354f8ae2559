// The command line: what it asks for (Options), and the one table of options it may hold, from
// which both the parser and the help text come.
#pragma once

#include "tools/orvanectl/output.hpp"

#include <orvane/bno055.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanectl {

constexpr const char* kDefaultI2cDevice = "/dev/i2c-1";

// What `events` uses for the settings its options leave out: a no-motion threshold of
// 0.3 m/s² and the smallest high-rate hysteresis at 2000 dps (62.26 dps).
inline orvane::InterruptConfig eventDefaults() {
    orvane::InterruptConfig c;
    c.noMotion.threshold = 0.3f;
    c.gyroHighRate.hysteresis = 1.0866f;
    return c;
}

// A parsed command line. The defaults are what an option left out means.
struct Options {
    std::string command;
    std::vector<std::string> files;  // positional arguments after the command
    bool help = false;

    std::optional<std::string> i2cDevice;
    std::optional<std::string> uartPort;
    uint8_t address = 0x28;
    int baud = 115200;
    orvane::OpMode mode = orvane::OpMode::NDOF;
    orvane::LogLevel minLevel = orvane::LogLevel::Info;

    double rateHz = 10.0;
    bool rateGiven = false;  // events polls at its own default otherwise
    Format format = Format::Table;
    Fields fields = defaultFields();  // stream, record
    std::optional<unsigned long> count;

    // events: the sources asked for, each on and driving the INT pin, and where to watch.
    orvane::InterruptConfig interrupts = eventDefaults();
    std::optional<int> gpioPin;

    // view: how often an event goes to the browsers, and where the page is served.
    double displayRateHz = 30.0;
    std::string listen = "127.0.0.1:8080";

    std::optional<double> recordSeconds;
    std::optional<std::string> savePath;
    std::optional<std::string> calibrationFile;  // stream, record, view: offsets to load
    std::optional<double> timeoutS;

    bool serial() const { return uartPort.has_value(); }
    std::string device() const {
        return serial() ? *uartPort : i2cDevice.value_or(kDefaultI2cDevice);
    }
};

// An option's value as given, with the checks whose messages name the option and the value.
class Value {
  public:
    Value(const char* option, std::string text) : option_(option), text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    // Throws UsageError "invalid value 'TEXT' for OPTION", then ": " and `hint` when given.
    [[noreturn]] void invalid(const std::string& hint = {}) const;
    // A finite decimal number; else invalid.
    double number() const;
    // Digits only, in decimal; else invalid.
    unsigned long whole() const;
    // Not empty; else UsageError "OPTION needs a WHAT".
    const std::string& path(const char* what) const;

  private:
    const char* option_;
    std::string text_;
};

// The bus an option makes sense with.
enum class ForBus { Any, I2c, Uart };

// One option: how it is written, where it applies, its help and how its value is taken.
struct Option {
    const char* name;       // "--rate"
    const char* shortName;  // "-q", or nullptr
    const char* value;      // its value in the help ("HZ"); nullptr for a switch
    const char* choices;    // its value in the usage line when not `value` ("csv|jsonl")
    const char* commands;   // the commands it applies to, space-separated; nullptr: every one
    ForBus bus;
    std::string help;  // wrapped to the width of the help text
    // Stores the value (empty for a switch) in the options; UsageError for a bad one.
    void (*apply)(Options& o, const Value& v);
};

// Every option, in the order the help shows them.
const std::vector<Option>& optionTable();

// The command line without the program's name, options and command in any order. Help wins
// over every other problem except an unknown command, so "orvanectl stream --bogus --help"
// still shows the help. Throws UsageError with the message to show.
Options parseCommandLine(const std::vector<std::string>& args);

// Help lines for the options of `command` (nullptr: the options for every command), one
// option after another, each ending in a newline.
std::string optionsHelp(const char* command);

// " [--rate HZ] [--count N]": the options of `command` as its usage line shows them.
std::string optionsUsage(const char* command);

}  // namespace orvanectl
