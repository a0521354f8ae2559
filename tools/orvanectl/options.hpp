// The command line: what it asks for (Options), and the one table of options it may hold, from
// which the parser, the help text and the usage lines come.
#pragma once

#include "tools/orvanectl/calibration.hpp"
#include "tools/orvanectl/events.hpp"
#include "tools/orvanectl/stream.hpp"
#include "tools/orvanectl/view.hpp"

#include <orvane/bno055.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanectl {

// What every command takes, the bus options: where the chip is, the mode it is brought up in
// and how much of the driver's log shows. The defaults are what an option left out means.
struct BusSettings {
    std::optional<std::string> i2cDevice;
    std::optional<std::string> uartPort;
    uint8_t address = orvane::kDefaultI2cAddress;
    int baud = 115200;
    orvane::OpMode mode = orvane::OpMode::NDOF;
    orvane::LogLevel minLevel = orvane::LogLevel::Info;

    bool serial() const { return uartPort.has_value(); }
    std::string device() const {
        return serial() ? *uartPort : i2cDevice.value_or(orvane::kDefaultI2cDevice);
    }
};

// A parsed command line: the bus options, and each command's own settings, which hold that
// command's defaults (stream.hpp, events.hpp, view.hpp, calibration.hpp). An option that applies
// to several commands sets it for each of them; a command reads its own settings only.
struct Options {
    std::string command;
    std::vector<std::string> files;  // positional arguments after the command
    bool help = false;

    BusSettings bus;
    StreamSettings stream;
    RecordSettings record;
    EventsSettings events;
    ViewSettings view;
    CalibrateSettings calibrate;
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
