/*
 * Turns the argument list into an Options value and writes the option part of the help, both from
 * one table. Each table entry holds an option's names, the commands and bus it belongs to, its
 * help text and a function that checks the value and stores it. Parsing goes in two passes: the
 * first sorts arguments into command, files and options, the second applies the options once the
 * command is known. Checks on the bus follow, since they need every option applied. Problems the
 * parser finds are thrown as UsageError, so a returned Options has passed them all unless help was
 * asked for.
 */
#include "tools/orvanectl/options.hpp"

#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/terminal.hpp"
#include "tools/orvanectl/view_feed.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace orvanectl {

namespace {

using orvane::LogLevel;
using orvane::OpMode;

// The help's layout: option descriptions start in this column and lines end by this one.
constexpr size_t kHelpColumn = 19;
// A single word too long for the line is not split and may run past this.
constexpr size_t kHelpWidth = 87;

// record's longest recording, a year: its end in nanoseconds stays far inside an int64_t.
constexpr int kMaxRecordSeconds = 365 * 24 * 3600;

// `text` as a whole number in `base`: digits only, no sign or blanks.
std::optional<unsigned long> wholeNumber(const std::string& text, int base) {
    // strtoul itself would skip leading blanks and take a sign, so the first character is checked
    // here. In base 10 a leading letter gets past this test, but strtoul then stops on it and the
    // check of *end refuses it.
    const bool digits = !text.empty() && std::isxdigit(static_cast<unsigned char>(text[0]));
    // strtoul sets errno on overflow but does not clear it on success; an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (!digits || *end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

// Hexadecimal, with or without 0x: i2cdetect shows 28 for the chip at 0x28, and a bare number
// read as decimal would reach another address without a word.
uint8_t parseAddress(const Value& v) {
    const std::string& text = v.text();
    // A bare "0x" is too short to count as prefixed; it goes to wholeNumber as it is and is
    // refused there, because parsing stops at the x. "28" and "0x28" both give 0x28, which is 40
    // in decimal.
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::optional<unsigned long> value = wholeNumber(prefixed ? text.substr(2) : text, 16);
    if (!value) {
        // Taken from the default settings, so the example in the message follows the default
        // address.
        const unsigned usual = BusSettings().address;
        v.invalid(format("expected a hexadecimal address such as 0x%02X or %02X", usual, usual));
    }
    // 0x00..0x02 and 0x78..0x7F are reserved by the I2C protocol.
    if (*value < 0x03 || *value > 0x77) v.invalid("a 7-bit address is 0x03 to 0x77");
    return static_cast<uint8_t>(*value);
}

// Case does not matter and '-' stands for '_', so "ndof-fmc-off" works as well.
OpMode parseMode(const std::string& text) {
    // Only the first argument has '-' turned into '_', so the user's text must come first and the
    // library's name second. The casts matter: tolower is undefined for a negative char.
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            const char c = a[i] == '-' ? '_' : a[i];
            if (std::tolower(static_cast<unsigned char>(c)) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    };
    // Codes are tried from 0 until modeName returns null, so a new mode is accepted here as soon
    // as the library names it, provided the codes have no gap. modeList walks them the same way.
    for (uint8_t code = 0; const char* name = orvane::modeName(orvane::OpMode{code}); ++code)
        if (same(text, name)) return orvane::OpMode{code};
    throw UsageError("unknown mode '" + text + "' (see orvanectl --help)");
}

// `value` as the library's single-precision settings take it; invalid beyond a float's range,
// which no setting comes near (a conversion beyond it is undefined).
float toFloat(const Value& v, double value) {
    // The test has to come before the cast. A double such as 1e39 is finite and passes
    // Value::number, yet does not fit a float.
    if (std::fabs(value) > std::numeric_limits<float>::max()) v.invalid("out of range");
    return static_cast<float>(value);
}

// Seconds, as "5", "5s" or "500ms".
double seconds(const Value& v) {
    std::string text = v.text();
    double scale = 1.0;
    // "ms" is tested before "s" because "500ms" ends in both; it becomes 500 * 1e-3 = 0.5. The
    // size tests leave at least one character to parse, so a bare "s" or "ms" is refused below.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
        text.resize(text.size() - 2);
        scale = 1e-3;
    } else if (text.size() > 1 && text.back() == 's') {
        text.pop_back();
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // *end catches trailing text such as "5x", and isfinite catches "inf" and "nan", which strtod
    // accepts as numbers.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        v.invalid("expected seconds such as 5, 5s or 500ms");
    return value * scale;
}

// Per second, more than 0 and at most `highest`.
double rate(const Value& v, int highest) {
    // number() has already refused NaN, which would slip through both comparisons below. Fractions
    // are fine: 0.5 is one every two seconds.
    const double hz = v.number();
    if (hz <= 0 || hz > highest) v.invalid("use 0 < HZ <= " + std::to_string(highest));
    return hz;
}

// The mode names in code order, separated by blanks, for the help of --mode.
std::string modeList() {
    std::string names;
    for (uint8_t code = 0; const char* name = orvane::modeName(orvane::OpMode{code}); ++code)
        names += std::string(names.empty() ? "" : " ") + name;
    return names;
}

// An option without a command list applies to every command. Otherwise the list is compared word
// by word, not searched as text, so part of a command's name does not match. For the last word
// `space` is npos, and substr then takes all that is left.
bool appliesTo(const Option& option, std::string_view command) {
    if (!option.commands) return true;
    std::string_view list = option.commands;
    while (!list.empty()) {
        const size_t space = list.find(' ');
        if (list.substr(0, space) == command) return true;
        if (space == std::string_view::npos) break;
        list.remove_prefix(space + 1);
    }
    return false;
}

// Names must match in full, with no abbreviations. The pointer goes into the static table, so it
// stays valid for the rest of the program.
const Option* findOption(std::string_view name) {
    for (const Option& o : optionTable())
        if (name == o.name || (o.shortName && name == o.shortName)) return &o;
    return nullptr;
}

// parseCommandLine uses this to apply help in its first pass, ahead of the other options.
bool isHelp(const Option& option) {
    return std::strcmp(option.name, "--help") == 0;
}

// `text` as words filling lines from kHelpColumn to kHelpWidth; `line` already holds the start
// of the first.
void appendWrapped(std::string& out, std::string line, const std::string& text) {
    // The first word follows `line` without an extra blank, since the label is already padded.
    // After that a word moves to a new line when it and its blank would pass kHelpWidth: from
    // column 19 to 87 there is room for 68. Lengths are in bytes, so a character such as ², which
    // takes more than one, makes a line end slightly early.
    size_t start = 0;
    bool lineStart = true;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view word(text.data() + start, end - start);
        if (!lineStart && line.size() + 1 + word.size() > kHelpWidth) {
            out += line + "\n";
            line.assign(kHelpColumn, ' ');
            lineStart = true;
        }
        if (!lineStart) line += ' ';
        line += word;
        lineStart = false;
        start = end + 1;
    }
    out += line + "\n";
}

}  // namespace

// Does not return: the checks in the table rely on the throw and go on to use the value without an
// else. The message names the option, so a hint needs only say what is expected.
void Value::invalid(const std::string& hint) const {
    throw UsageError("invalid value '" + text_ + "' for " + option_ +
                     (hint.empty() ? "" : ": " + hint));
}

// The whole text must be a finite number; exponents such as "1e2" are accepted. Sign and range are
// left to the caller.
double Value::number() const {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text_.c_str(), &end);
    if (text_.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        invalid("expected a number");
    return value;
}

// Always decimal: a leading zero does not mean octal, so "010" is 10. A minus sign is refused,
// where strtoul alone would wrap it to a huge value.
unsigned long Value::whole() const {
    const std::optional<unsigned long> value = wholeNumber(text_, 10);
    if (!value) invalid("expected a whole number");
    return *value;
}

// Refuses only an empty text, as "--save=" gives; whether the path can be used is not looked at
// here. `what` completes the message, as in "--save needs a file path".
const std::string& Value::path(const char* what) const {
    if (text_.empty()) throw UsageError(std::string(option_) + " needs a " + what);
    return text_;
}

const std::vector<Option>& optionTable() {
    using O = Options;
    using V = const Value&;
    // Built once, at the first call, and constant afterwards, which is why callers may keep
    // pointers into it. Its order is the order of the help and usage texts. Defaults quoted
    // through default-constructed settings stay right when a setting changes. An entry that
    // several commands share stores its value for each of them, because it is not told which one
    // runs.
    static const std::vector<Option> table = {
        {"--i2c", nullptr, "DEVICE", nullptr, nullptr, ForBus::Any,
         std::string("i2c-dev node of the I2C bus (default ") + orvane::kDefaultI2cDevice + ")",
         [](O& o, V v) { o.bus.i2cDevice = v.path("device path"); }},
        {"--address", nullptr, "ADDR", nullptr, nullptr, ForBus::I2c,
         format("7-bit I2C address, hexadecimal with or without 0x, as i2cdetect shows it: %02X is "
                "0x%02X (default 0x%02X; 0x%02X when the chip's address pin is high)",
                BusSettings().address, BusSettings().address, BusSettings().address,
                orvane::kAlternateI2cAddress),
         [](O& o, V v) { o.bus.address = parseAddress(v); }},
        {"--uart", nullptr, "PORT", nullptr, nullptr, ForBus::Any,
         "use the chip's serial interface on PORT instead of I2C",
         [](O& o, V v) { o.bus.uartPort = v.path("port path"); }},
        {"--baud", nullptr, "RATE", nullptr, nullptr, ForBus::Uart,
         "serial speed: 115200 (default) or 9600",
         [](O& o, V v) {
             const unsigned long baud = v.whole();
             // Checked as an unsigned long, so the cast to int below sees one of two small values.
             if (baud != 9600 && baud != 115200) v.invalid("use 115200 or 9600");
             o.bus.baud = static_cast<int>(baud);
         }},
        {"--mode", nullptr, "NAME", nullptr, nullptr, ForBus::Any,
         std::string("operation mode for bring-up (default ") +
             orvane::modeName(BusSettings().mode) + "): " + modeList(),
         [](O& o, V v) { o.bus.mode = parseMode(v.text()); }},
        {"--quiet", "-q", nullptr, nullptr, nullptr, ForBus::Any, "show only errors on stderr",
         [](O& o, V) { o.bus.minLevel = LogLevel::Error; }},
        {"--verbose", "-v", nullptr, nullptr, nullptr, ForBus::Any,
         "also show the driver's debug messages",
         [](O& o, V) { o.bus.minLevel = LogLevel::Debug; }},
        {"--help", "-h", nullptr, nullptr, nullptr, ForBus::Any,
         "show help (for a command: orvanectl COMMAND --help)", [](O& o, V) { o.help = true; }},
        {"--rate", nullptr, "HZ", nullptr, "stream record events view", ForBus::Any,
         format("samples per second (default %g; view: %g); events: looks at INT_STA per second "
                "without --gpio (default %g); up to 1000",
                kSampleRateHz, ViewSettings().rateHz, EventsSettings().pollHz),
         [](O& o, V v) {
             // One value for four settings: for events it is the polling rate, for the others the
             // sampling rate.
             o.stream.rateHz = o.record.rateHz = o.view.rateHz = o.events.pollHz = rate(v, 1000);
         }},
        {"--gpio", nullptr, "N", nullptr, "events", ForBus::Any,
         "wait for edges of the chip's INT pin on sysfs GPIO N instead of polling",
         [](O& o, V v) {
             const unsigned long pin = v.whole();
             // The limit also keeps the cast to int within range.
             if (pin > 100000) v.invalid("expected a GPIO number");
             o.events.gpioPin = static_cast<int>(pin);
         }},
        {"--any-motion", nullptr, "M/S2", nullptr, "events", ForBus::Any,
         "any-motion: a slope of the acceleration above M/S2 (m/s²) on any axis",
         [](O& o, V v) {
             // Naming an event turns it on and routes it to the INT pin; the two go together for
             // each event here. --any-motion-samples sets only the count and does not turn the
             // event on.
             o.events.interrupts.anyMotion.enabled = o.events.interrupts.anyMotion.drivesPin = true;
             o.events.interrupts.anyMotion.threshold = toFloat(v, v.number());
         }},
        {"--any-motion-samples", nullptr, "N", nullptr, "events", ForBus::Any,
         format("with --any-motion: consecutive slope points above it to fire, 1 to 4 (default %d)",
                EventsSettings().interrupts.anyMotion.samples),
         [](O& o, V v) {
             const unsigned long samples = v.whole();
             if (samples < 1 || samples > 4) v.invalid("use 1 to 4");
             o.events.interrupts.anyMotion.samples = static_cast<int>(samples);
         }},
        {"--no-motion", nullptr, "SECONDS", nullptr, "events", ForBus::Any,
         "no-motion: every axis's slope below --no-motion-threshold for SECONDS (5, 5s; 1 to "
         "16, 20 to 80 in steps of 4, 88 to 336 in steps of 8)",
         [](O& o, V v) {
             // --no-motion and --slow-motion fill the same noMotion settings, as the chip has one
             // place for both.
             o.events.interrupts.noMotion.enabled = o.events.interrupts.noMotion.drivesPin = true;
             // seconds() takes care of the unit, so "5", "5s" and "5000ms" give the same duration.
             // The steps named in the help are not checked at this point.
             o.events.interrupts.noMotion.duration = toFloat(v, seconds(v));
         }},
        {"--no-motion-threshold", nullptr, "M/S2", nullptr, "events", ForBus::Any,
         format("the slope (m/s²) no-motion counts as still (default %g)",
                EventsSettings().interrupts.noMotion.threshold),
         [](O& o, V v) { o.events.interrupts.noMotion.threshold = toFloat(v, v.number()); }},
        {"--slow-motion", nullptr, "M/S2", nullptr, "events", ForBus::Any,
         "slow-motion: a slope above M/S2 (m/s²), on the chip in no-motion's place",
         [](O& o, V v) {
             o.events.interrupts.noMotion.enabled = o.events.interrupts.noMotion.drivesPin = true;
             o.events.interrupts.noMotion.slowMotion = true;
             // The same field that --no-motion-threshold writes: with both given, the later one on
             // the command line stays.
             o.events.interrupts.noMotion.threshold = toFloat(v, v.number());
         }},
        {"--high-g", nullptr, "M/S2", nullptr, "events", ForBus::Any,
         "high-g: an acceleration above M/S2 (m/s²) on any axis, a shock or an impact",
         [](O& o, V v) {
             // --high-g-duration sets only the duration and leaves the event off unless this
             // option is given too.
             o.events.interrupts.highG.enabled = o.events.interrupts.highG.drivesPin = true;
             o.events.interrupts.highG.threshold = toFloat(v, v.number());
         }},
        {"--high-g-duration", nullptr, "MS", nullptr, "events", ForBus::Any,
         format("with --high-g: how long it must last, 2 to 512 ms (default %g)",
                EventsSettings().interrupts.highG.duration),
         [](O& o, V v) { o.events.interrupts.highG.duration = toFloat(v, v.number()); }},
        {"--gyro-any-motion", nullptr, "RAD/S", nullptr, "events", ForBus::Any,
         "gyroscope any-motion: a slope of the angular rate above RAD/S (rad/s)",
         [](O& o, V v) {
             o.events.interrupts.gyroAnyMotion.enabled =
                 o.events.interrupts.gyroAnyMotion.drivesPin = true;
             o.events.interrupts.gyroAnyMotion.threshold = toFloat(v, v.number());
         }},
        {"--gyro-high-rate", nullptr, "RAD/S", nullptr, "events", ForBus::Any,
         "gyroscope high-rate: a spin faster than RAD/S (rad/s) on any axis for 65 ms, clearing "
         "1.087 rad/s below it",
         [](O& o, V v) {
             // The hysteresis is not touched and stays as EventsSettings sets it, 1.0866. The help
             // text above spells that out as 1.087 rather than formatting it from the setting, so
             // the two must be changed together.
             o.events.interrupts.gyroHighRate.enabled = o.events.interrupts.gyroHighRate.drivesPin =
                 true;
             o.events.interrupts.gyroHighRate.threshold = toFloat(v, v.number());
         }},
        {"--format", nullptr, "FORMAT", "table|csv|jsonl", "stream events", ForBus::Any,
         "table (default), csv (with a header line) or jsonl (one JSON object per line)",
         [](O& o, V v) {
             if (v.text() == "table") {
                 o.stream.format = o.events.format = Format::Table;
             } else if (v.text() == "csv") {
                 o.stream.format = o.events.format = Format::Csv;
             } else if (v.text() == "jsonl") {
                 o.stream.format = o.events.format = Format::Jsonl;
             } else {
                 v.invalid("use table, csv or jsonl");
             }
         }},
        {"--fields", nullptr, "LIST", nullptr, "stream record", ForBus::Any,
         "the columns after the time, by group, in this order: any of " + fieldNames() +
             " (quat: quaternion; mag: magnetometer; cal: calibration levels), or all; default " +
             fieldNames(StreamSettings().fields) +
             ". A narrow terminal's table drops the last groups first",
         [](O& o, V v) {
             // parseFields returns nothing for a list it cannot read; invalid() then throws, so
             // the dereference below is reached only with a value. The chain assigns from the
             // right: record takes the moved list and stream copies it from record.
             std::optional<Fields> fields = parseFields(v.text());
             if (!fields) v.invalid("use a comma-separated list of " + fieldNames() + ", or all");
             o.stream.fields = o.record.fields = std::move(*fields);
         }},
        {"--count", nullptr, "N", nullptr, "stream events", ForBus::Any,
         "stop after N samples (events: N events)",
         [](O& o, V v) {
             const unsigned long count = v.whole();
             // Zero is refused rather than read as "no limit"; running without a limit is
             // expressed by leaving the option out.
             if (count == 0) v.invalid("use 1 or more");
             o.stream.count = o.events.count = count;
         }},
        {"--seconds", nullptr, "S", nullptr, "record", ForBus::Any,
         "how long to record, in seconds, up to " + std::to_string(kMaxRecordSeconds) +
             " (a year; needed)",
         [](O& o, V v) {
             const double seconds = v.number();
             // Fractions are allowed, so 0.5 records half a second. The upper limit is 365 * 24 *
             // 3600 = 31536000.
             if (!(seconds > 0 && seconds <= kMaxRecordSeconds))
                 v.invalid("use 0 < S <= " + std::to_string(kMaxRecordSeconds));
             o.record.seconds = seconds;
         }},
        {"--display-rate", nullptr, "HZ", nullptr, "view", ForBus::Any,
         format("events sent to the browsers per second (default %g), up to 100; the reading goes "
                "on at --rate",
                ViewSettings().displayRateHz),
         [](O& o, V v) { o.view.displayRateHz = rate(v, 100); }},
        {"--listen", nullptr, "ADDR:PORT", nullptr, "view", ForBus::Any,
         "serve the page there (default " + ViewSettings().listen +
             ": this machine only); PORT 0 picks a free port; an IPv6 address goes in brackets, "
             "[::1]:8080",
         [](O& o, V v) {
             // Parsed here only to report a bad address as a usage error; the settings keep the
             // text.
             if (!parseListenAddress(v.text()))
                 v.invalid("expected ADDR:PORT such as 127.0.0.1:8080 or 0.0.0.0:8080");
             o.view.listen = v.text();
         }},
        {"--calibration", nullptr, "FILE", nullptr, "stream record view", ForBus::Any,
         "write FILE's offsets (see calibrate --save) to the chip once it is up, and again after "
         "every reset the driver notices (a reset clears the chip's calibration)",
         [](O& o, V v) {
             o.stream.calibrationFile = o.record.calibrationFile = o.view.calibrationFile =
                 v.path("file path");
         }},
        {"--save", nullptr, "FILE", nullptr, "calibrate", ForBus::Any,
         "then save the chip's 22 offset bytes to FILE (see load-cal)",
         [](O& o, V v) { o.calibrate.savePath = v.path("file path"); }},
        {"--timeout", nullptr, "S", nullptr, "calibrate", ForBus::Any,
         "give up after S seconds (exit status 1)",
         [](O& o, V v) {
             const double seconds = v.number();
             if (seconds <= 0) v.invalid();
             o.calibrate.timeoutS = seconds;
         }},
    };
    return table;
}

// Options may stand before or after the command, so "--rate 50 stream" and "stream --rate 50" mean
// the same. For that reason the first pass only collects them in `given`, and their values are
// checked later.
Options parseCommandLine(const std::vector<std::string>& args) {
    Options o;
    std::vector<std::pair<const Option*, std::string>> given;
    // Only the first problem is kept, and it is not thrown at once: a --help further along still
    // has to win over it.
    std::optional<std::string> firstError;
    auto error = [&](std::string message) {
        if (!firstError) firstError = std::move(message);
    };

    bool onlyPositional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" counts as positional, and so does everything after "--", which allows a FILE
        // whose name starts with a dash. The first positional is the command, the rest are files.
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
        // "--rate=50" splits into "--rate" and "50". Without '=' the position is npos and substr
        // returns the whole argument. Short options cannot be joined: "-qv" is looked up as one
        // name.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const Option* opt = findOption(name);
        if (!opt) {
            error("unknown option '" + name + "'");
            continue;
        }
        if (isHelp(*opt)) {  // at once: it changes what the other problems mean
            opt->apply(o, Value(opt->name, {}));
            continue;
        }
        std::string value;
        if (!opt->value) {
            if (equals != std::string::npos) error("option " + name + " takes no value");
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like and is skipped by the loop. A
            // negative number therefore reaches the option's own check, and "--rate --help" makes
            // "--help" the value.
            value = args[++i];
        } else {
            error("option " + name + " needs a value");
            continue;
        }
        // Repeated options are all kept in order, so a later one overwrites what an earlier one
        // stored.
        given.emplace_back(opt, value);
    }

    const Command* command = nullptr;
    if (!o.command.empty()) {
        command = findCommand(o.command);
        // Comes before the return for help, so main gets either an empty command or one that
        // findCommand knows.
        if (!command) throw UsageError("unknown command '" + o.command + "'");
    }
    // With help asked for, the collected options are neither applied nor checked, and a wrong
    // number of files does not matter.
    if (o.help) return o;
    if (firstError) throw UsageError(*firstError);
    if (!command) throw UsageError("no command given");

    for (const auto& [opt, value] : given) {
        // Checked before apply, so an option of another command is reported as such and not for
        // its value.
        if (!appliesTo(*opt, o.command))
            throw UsageError(std::string("option ") + opt->name + " does not apply to " +
                             o.command);
        opt->apply(o, Value(opt->name, value));
    }
    // Each command states how many files it takes. When it takes none, the first extra argument is
    // named, since it is often a mistyped option.
    if (o.files.size() != command->files) {
        if (command->files == 0)
            throw UsageError("unexpected argument '" + o.files.front() + "' for " + o.command);
        throw UsageError(o.command + " needs exactly one FILE");
    }
    if (o.bus.uartPort && o.bus.i2cDevice) throw UsageError("choose one bus: --i2c or --uart");
    // A second loop, because the bus is settled only after all options are applied: "--address 29
    // --uart PORT" is refused in either order. It goes over the options given, not the settings,
    // so a default address or speed raises no complaint.
    for (const auto& [opt, value] : given) {
        if (o.bus.serial() && opt->bus == ForBus::I2c)
            throw UsageError(std::string(opt->name) + " applies to I2C only, not with --uart");
        if (!o.bus.serial() && opt->bus == ForBus::Uart)
            throw UsageError(std::string(opt->name) + " applies to --uart only");
    }
    return o;
}

// With null, the options common to all commands; with a command, only those that list it, leaving
// out the common ones.
std::string optionsHelp(const char* command) {
    std::string help;
    for (const Option& opt : optionTable()) {
        const bool wanted = command ? opt.commands && appliesTo(opt, command) : !opt.commands;
        if (!wanted) continue;
        std::string label = "  ";
        if (opt.shortName) label += std::string(opt.shortName) + ", ";
        label += opt.name;
        if (opt.value) label += std::string(" ") + opt.value;
        // Pads to the help column but leaves at least one blank. "  -h, --help" has 12 characters
        // and grows to 19; "  --any-motion-samples N" has 24 and becomes 25, so its description
        // starts further right and only the wrapped lines return to the column.
        label.resize(std::max(label.size() + 1, kHelpColumn), ' ');
        appendWrapped(help, label, opt.help);
    }
    return help;
}

// The command's own options for its usage line, each with a leading blank so the result can be
// appended directly. Fixed choices are shown in place of the value's name: " [--format
// table|csv|jsonl]", but " [--count N]".
std::string optionsUsage(const char* command) {
    std::string usage;
    for (const Option& opt : optionTable()) {
        if (!opt.commands || !appliesTo(opt, command)) continue;
        usage += std::string(" [") + opt.name;
        if (opt.value) usage += std::string(" ") + (opt.choices ? opt.choices : opt.value);
        usage += "]";
    }
    return usage;
}

}  // namespace orvanectl
