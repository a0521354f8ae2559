// orvanectl's pieces that need no chip: the command line, the help generated from the option
// table, sample lines, calibration hints, doctor's judgements and the live view's feed. The
// program as a whole is driven against orvane-sim by test_orvanectl.py and
// test_orvanectl_view.py.
#include "harness/json.hpp"
#include "internal/json_string.hpp"
#include "tools/orvanectl/calibration.hpp"
#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/device.hpp"
#include "tools/orvanectl/doctor.hpp"
#include "tools/orvanectl/options.hpp"
#include "tools/orvanectl/output.hpp"
#include "tools/orvanectl/terminal.hpp"
#include "tools/orvanectl/view_feed.hpp"
#include "tools/orvanectl/view_http.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace orvanectl;
using orvane::CalibrationStatus;
using orvane::Diagnostics;
using orvane::LogLevel;
using orvane::OpMode;

namespace {

using Args = std::vector<std::string>;

// Calls orvanectl's building blocks in-process and compares whole strings and values, so one
// changed word in a message fails a test. Many tests walk a local table of cases and name the
// current row with SCOPED_TRACE, so a failure says where it came from. join turns an argument list
// into such a label, usageError reduces a parse to its refusal message, and split cuts generated
// text into lines or columns. The tests are independent of one another, apart from the process
// time zone that the sample-line fixture sets. Some of the live view's tests open real sockets,
// start threads or write under /tmp.
std::string join(const Args& args) {
    std::string text;
    for (const std::string& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// The UsageError message the command line gives, or "" when it parses.
std::string usageError(const Args& args) {
    try {
        // Only the refusal matters here, so the parsed options are dropped. An exception of
        // another type is not caught and fails the calling test instead of passing for a refusal.
        parseCommandLine(args);
    } catch (const UsageError& e) {
        return e.what();
    }
    return "";
}

// Follows std::getline: an empty piece between two separators is kept, but nothing is added after
// a trailing one. "a,,b" gives three parts, "a,b," gives two and an empty text gives none, so a
// count made with split does not notice an empty last column.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        parts.push_back(part);
    return parts;
}

}  // namespace

// --- the command line --------------------------------------------------------------------------

TEST(CommandLine, LeftOutOptionsMeanAnI2cChipAt0x28InNdofOnDevI2c1) {
    const Options o = parseCommandLine({"info"});
    EXPECT_EQ(o.command, "info");
    EXPECT_FALSE(o.bus.serial());
    EXPECT_EQ(o.bus.device(), "/dev/i2c-1");
    EXPECT_EQ(o.bus.address, 0x28);
    EXPECT_EQ(o.bus.mode, OpMode::NDOF);
    EXPECT_EQ(o.bus.minLevel, LogLevel::Info);
    EXPECT_FALSE(o.help);
}

// Each command's defaults, as its help states them (the help takes them from these settings).
TEST(CommandLine, LeftOutOptionsMeanEachCommandsOwnDefaults) {
    // Options carries the settings of every command at once, so one parsed "stream" line is enough
    // to read the defaults of record, events and view as well.
    const Options o = parseCommandLine({"stream"});
    EXPECT_EQ(o.stream.rateHz, 10.0);
    EXPECT_EQ(o.stream.format, Format::Table);
    EXPECT_EQ(o.stream.fields, defaultFields());
    // Unset is a state of its own, meaning no limit was given. It cannot be confused with a count
    // of 0, which the command line refuses.
    EXPECT_FALSE(o.stream.count);
    EXPECT_EQ(o.record.rateHz, 10.0);
    EXPECT_FALSE(o.record.seconds);
    EXPECT_EQ(o.events.pollHz, 50.0);
    EXPECT_FALSE(o.events.gpioPin);
    // The expected value has to be a float literal: 0.3 as a double differs from 0.3f, and this
    // exact comparison would fail.
    EXPECT_EQ(o.events.interrupts.noMotion.threshold, 0.3f);
    EXPECT_EQ(o.view.rateHz, 100.0);
    EXPECT_EQ(o.view.displayRateHz, 30.0);
    EXPECT_EQ(o.view.listen, "127.0.0.1:8080");
}

TEST(CommandLine, GoodValuesInEverySpellingLandInTheOptions) {
    struct Case {
        Args args;
        // A row checks only the settings its own arguments touch; the defaults of the others are
        // covered by the tests above.
        std::function<void(const Options&)> check;
    };
    // The rows mix the accepted spellings: options before or after the command, values after a
    // blank or an equals sign, and mode names and the 0x prefix in either case. A bare address is
    // read as hexadecimal, so "41" gives 0x41, which is 65 in decimal. After "--", an argument
    // that starts with a dash is a file, and a lone "-" is a file too.
    const Case cases[] = {
        {{"--uart", "/dev/ttyS0", "info"},
         [](const Options& o) {
             EXPECT_TRUE(o.bus.serial());
             EXPECT_EQ(o.bus.device(), "/dev/ttyS0");
             EXPECT_EQ(o.bus.baud, 115200);
         }},
        {{"info", "--uart=/dev/ttyS1", "--baud", "9600"},
         [](const Options& o) { EXPECT_EQ(o.bus.baud, 9600); }},
        {{"read", "--i2c", "/dev/i2c-7", "--address", "0x29"},
         [](const Options& o) {
             EXPECT_EQ(o.bus.device(), "/dev/i2c-7");
             EXPECT_EQ(o.bus.address, 0x29);
         }},
        {{"--address=0X77", "read"}, [](const Options& o) { EXPECT_EQ(o.bus.address, 0x77); }},
        // Bare, as i2cdetect shows it: hexadecimal.
        {{"--address", "41", "read"}, [](const Options& o) { EXPECT_EQ(o.bus.address, 0x41); }},
        {{"--address", "3", "read"}, [](const Options& o) { EXPECT_EQ(o.bus.address, 3); }},
        {{"--mode", "ndof-fmc-off", "info"},
         [](const Options& o) { EXPECT_EQ(o.bus.mode, OpMode::NDOF_FMC_Off); }},
        {{"--mode=IMUPLUS", "info"},
         [](const Options& o) { EXPECT_EQ(o.bus.mode, OpMode::IMUPlus); }},
        {{"stream", "--rate=50", "--format", "jsonl", "--count", "7"},
         [](const Options& o) {
             EXPECT_EQ(o.stream.rateHz, 50.0);
             EXPECT_EQ(o.stream.format, Format::Jsonl);
             EXPECT_EQ(o.stream.count, 7u);
         }},
        {{"stream", "--rate", "1000", "--format=csv"},
         [](const Options& o) {
             EXPECT_EQ(o.stream.rateHz, 1000.0);
             EXPECT_EQ(o.stream.format, Format::Csv);
         }},
        {{"stream", "--rate", "0.5"}, [](const Options& o) { EXPECT_EQ(o.stream.rateHz, 0.5); }},
        {{"record", "--rate", "20", "--fields", "quat", "--seconds", "1", "x.csv"},
         [](const Options& o) {
             EXPECT_EQ(o.record.rateHz, 20.0);
             // A given field list replaces the default groups; it is not added to them.
             EXPECT_EQ(o.record.fields, Fields{Field::Quaternion});
         }},
        {{"events", "--high-g", "9", "--rate", "5", "--format", "csv", "--count", "2"},
         [](const Options& o) {
             // For events, --rate lands in pollHz, while stream and record keep it in rateHz.
             EXPECT_EQ(o.events.pollHz, 5.0);
             EXPECT_EQ(o.events.format, Format::Csv);
             EXPECT_EQ(o.events.count, 2u);
         }},
        {{"calibrate", "--save", "imu.cal", "--timeout", "2.5"},
         [](const Options& o) {
             EXPECT_EQ(o.calibrate.savePath, "imu.cal");
             EXPECT_EQ(o.calibrate.timeoutS, 2.5);
         }},
        {{"-v", "info"}, [](const Options& o) { EXPECT_EQ(o.bus.minLevel, LogLevel::Debug); }},
        {{"--verbose", "info", "-q"},
         [](const Options& o) { EXPECT_EQ(o.bus.minLevel, LogLevel::Error); }},
        {{"load-cal", "--", "-odd.cal"},
         [](const Options& o) { EXPECT_EQ(o.files, Args{"-odd.cal"}); }},
        {{"save-cal", "-"}, [](const Options& o) { EXPECT_EQ(o.files, Args{"-"}); }},
        {{"record", "--seconds", "31536000", "x.csv"},
         [](const Options& o) { EXPECT_EQ(o.record.seconds, 31536000.0); }},
        {{"events", "--any-motion", "3.4e38", "--any-motion-samples", "4", "--no-motion", "1e-3s"},
         [](const Options& o) {
             // 3.4e38 lies just below the largest float, about 3.4028e38, so it is the accepted
             // side of the range whose refusal, 1e300, is tested further down. The setting is
             // single precision, hence the f on the expected value.
             EXPECT_EQ(o.events.interrupts.anyMotion.threshold, 3.4e38f);
             EXPECT_EQ(o.events.interrupts.anyMotion.samples, 4);
             // The trailing s makes the value a duration. Without it, as in the --any-motion value
             // of the same line, the number goes to the threshold.
             EXPECT_EQ(o.events.interrupts.noMotion.duration, 1e-3f);
         }},
        {{"view", "--rate", "200", "--display-rate", "100", "--listen", "[::1]:0", "--calibration",
          "imu.cal"},
         [](const Options& o) {
             // Sampling and display rates are independent settings: here the page is updated at
             // half the rate of the samples.
             EXPECT_EQ(o.view.rateHz, 200.0);
             EXPECT_EQ(o.view.displayRateHz, 100.0);
             // The address is kept as typed, brackets included; splitting it into host and port is
             // the work of parseListenAddress.
             EXPECT_EQ(o.view.listen, "[::1]:0");
             EXPECT_EQ(o.view.calibrationFile, "imu.cal");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(join(c.args));
        // Caught inside the loop, so a row that is wrongly refused is reported with its message
        // and the rows after it still run.
        try {
            c.check(parseCommandLine(c.args));
        } catch (const UsageError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(CommandLine, EveryModeNameIsAcceptedInAnyCase) {
    // modeName returns null for the first code past the last mode, and that ends the loop. The
    // walk therefore relies on the codes running from 0 without a gap: a hole in the middle would
    // stop it early and leave the later modes untested.
    for (uint8_t code = 0; const char* name = orvane::modeName(orvane::OpMode{code}); ++code) {
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string& spelling : {std::string(name), lower}) {
            SCOPED_TRACE(spelling);
            EXPECT_EQ(parseCommandLine({"--mode", spelling, "info"}).bus.mode,
                      orvane::OpMode{code});
        }
    }
}

TEST(CommandLine, BadLinesAreRefusedWithTheMessageThatNamesTheProblem) {
    struct Case {
        Args args;
        // Compared in full, so the wording is part of what is tested. A test must be changed
        // together with the message it quotes.
        const char* message;
    };
    // The bounds are tried from both sides of what a type can hold. 1e400 overflows a double and
    // is no number at all, while 1e300 is a number but too large for a single-precision setting.
    // 4294967297 is 2^32 + 1 and would become a valid-looking 1 if it were cut to 32 bits before
    // the range check. 31536000 seconds are 365 days, about 3.2e16 ns, which a signed 64-bit count
    // holds easily; 1e10 seconds are 1e19 ns, which it does not.
    const Case cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"info", "--bogus"}, "unknown option '--bogus'"},
        {{"info", "--bogus", "--worse"}, "unknown option '--bogus'"},  // the first problem
        {{"stream", "--rate"}, "option --rate needs a value"},
        {{"-q=1", "info"}, "option -q takes no value"},
        {{"info", "--count", "5"}, "option --count does not apply to info"},
        {{"doctor", "--save", "x"}, "option --save does not apply to doctor"},
        // Numbers.
        {{"stream", "--rate", "fast"}, "invalid value 'fast' for --rate: expected a number"},
        {{"stream", "--rate", "5hz"}, "invalid value '5hz' for --rate: expected a number"},
        {{"stream", "--rate="}, "invalid value '' for --rate: expected a number"},
        {{"stream", "--rate", "nan"}, "invalid value 'nan' for --rate: expected a number"},
        {{"stream", "--rate", "1e400"}, "invalid value '1e400' for --rate: expected a number"},
        {{"stream", "--rate", "0"}, "invalid value '0' for --rate: use 0 < HZ <= 1000"},
        {{"stream", "--rate", "1000.5"}, "invalid value '1000.5' for --rate: use 0 < HZ <= 1000"},
        {{"stream", "--count", "-3"}, "invalid value '-3' for --count: expected a whole number"},
        {{"stream", "--count", "+3"}, "invalid value '+3' for --count: expected a whole number"},
        {{"stream", "--count", "2.5"}, "invalid value '2.5' for --count: expected a whole number"},
        {{"stream", "--count", "99999999999999999999999"},
         "invalid value '99999999999999999999999' for --count: expected a whole number"},
        {{"stream", "--count", "0"}, "invalid value '0' for --count: use 1 or more"},
        {{"stream", "--count", "00"}, "invalid value '00' for --count: use 1 or more"},
        {{"stream", "--format", "xml"},
         "invalid value 'xml' for --format: use table, csv or jsonl"},
        {{"calibrate", "--timeout", "never"},
         "invalid value 'never' for --timeout: expected a number"},
        {{"calibrate", "--timeout", "0"}, "invalid value '0' for --timeout"},
        {{"calibrate", "--save="}, "--save needs a file path"},
        // Numbers that would overflow where the command uses them: nanoseconds since the start,
        // the library's single-precision settings, an int.
        {{"record", "--seconds", "0", "x.csv"},
         "invalid value '0' for --seconds: use 0 < S <= 31536000"},
        {{"record", "--seconds", "31536000.5", "x.csv"},
         "invalid value '31536000.5' for --seconds: use 0 < S <= 31536000"},
        {{"record", "--seconds", "1e10", "x.csv"},
         "invalid value '1e10' for --seconds: use 0 < S <= 31536000"},
        {{"record", "--seconds", "1e300", "x.csv"},
         "invalid value '1e300' for --seconds: use 0 < S <= 31536000"},
        {{"events", "--any-motion", "1e300"},
         "invalid value '1e300' for --any-motion: out of range"},
        {{"events", "--high-g", "1", "--high-g-duration", "-1e39"},
         "invalid value '-1e39' for --high-g-duration: out of range"},
        {{"events", "--no-motion", "1e300s"},
         "invalid value '1e300s' for --no-motion: out of range"},
        {{"events", "--any-motion", "1", "--any-motion-samples", "4294967297"},
         "invalid value '4294967297' for --any-motion-samples: use 1 to 4"},
        {{"events", "--any-motion", "1", "--any-motion-samples", "0"},
         "invalid value '0' for --any-motion-samples: use 1 to 4"},
        // Addresses: the value as typed, whatever part of it is wrong.
        {{"--address", "0x80", "info"},
         "invalid value '0x80' for --address: a 7-bit address is 0x03 to 0x77"},
        {{"--address", "2", "info"},
         "invalid value '2' for --address: a 7-bit address is 0x03 to 0x77"},
        {{"--address", "0x", "info"},
         "invalid value '0x' for --address: expected a hexadecimal address such as 0x28 or 28"},
        {{"--address", "0xzz", "info"},
         "invalid value '0xzz' for --address: expected a hexadecimal address such as 0x28 or 28"},
        {{"--address", "0x-1", "info"},
         "invalid value '0x-1' for --address: expected a hexadecimal address such as 0x28 or 28"},
        // The bus.
        {{"--mode", "warp", "info"}, "unknown mode 'warp' (see orvanectl --help)"},
        {{"--i2c=", "info"}, "--i2c needs a device path"},
        {{"--uart=", "info"}, "--uart needs a port path"},
        {{"--uart", "/x", "--baud", "57600", "info"},
         "invalid value '57600' for --baud: use 115200 or 9600"},
        {{"--baud", "9600", "info"}, "--baud applies to --uart only"},
        {{"--uart", "/x", "--address", "0x29", "info"},
         "--address applies to I2C only, not with --uart"},
        {{"--address", "0x29", "--uart", "/x", "--i2c", "/y", "info"},
         "choose one bus: --i2c or --uart"},
        // Positional arguments.
        {{"load-cal"}, "load-cal needs exactly one FILE"},
        {{"save-cal", "a.bin", "b.bin"}, "save-cal needs exactly one FILE"},
        {{"read", "extra"}, "unexpected argument 'extra' for read"},
        // The live view.
        {{"view", "--display-rate", "0"},
         "invalid value '0' for --display-rate: use 0 < HZ <= 100"},
        {{"view", "--display-rate", "101"},
         "invalid value '101' for --display-rate: use 0 < HZ <= 100"},
        {{"view", "--listen", "8080"},
         "invalid value '8080' for --listen: expected ADDR:PORT such as 127.0.0.1:8080 or "
         "0.0.0.0:8080"},
        {{"stream", "--listen", "0.0.0.0:80"}, "option --listen does not apply to stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(join(c.args));
        // usageError gives an empty string for a line that parses, so a bad line that slips
        // through shows up here as a mismatch too.
        EXPECT_EQ(usageError(c.args), c.message);
    }
}

TEST(CommandLine, HelpWinsOverEveryProblemButAnUnknownCommand) {
    for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"stream", "--bogus", "--help"},
                             Args{"--rate", "--help", "-h"}, Args{"load-cal", "-h"},
                             Args{"--help=yes", "read", "extra"}}) {
        SCOPED_TRACE(join(args));
        // These lines have problems that would otherwise be refused: an option that does not
        // exist, a missing FILE, a value on a flag that takes none, and an argument too many. The
        // parse has to return normally with help set; a UsageError would leave the test at once.
        EXPECT_TRUE(parseCommandLine(args).help);
    }
    // An unknown command is the one problem that is still reported, even with --help on the same
    // line.
    EXPECT_EQ(usageError({"frobnicate", "--help"}), "unknown command 'frobnicate'");
}

// --- help, from the tables ---------------------------------------------------------------------

TEST(Help, ShowsEachOptionWithTheCommandsItAppliesToAndNowhereElse) {
    // A null command asks for the general help, which lists the options that are common to all
    // commands.
    const std::string general = helpText(nullptr);
    const char* commands[] = {"info",     "read",     "stream", "calibrate",
                              "load-cal", "save-cal", "doctor"};
    for (const Option& opt : optionTable()) {
        SCOPED_TRACE(opt.name);
        // Rebuilds the start of an option's help line from its table entry. An option with a short
        // name gives "  -q, --quiet", one with a value gives "  --mode NAME". The searches below
        // put a line break before it and a blank after it, so the label must begin a line and
        // cannot match the start of a longer option name.
        const std::string label = std::string("  ") + (opt.shortName ? opt.shortName : "") +
                                  (opt.shortName ? ", " : "") + opt.name +
                                  (opt.value ? std::string(" ") + opt.value : "");
        // A null commands pointer marks an option that belongs to every command. The general help
        // must show exactly those and leave out the options tied to particular commands.
        EXPECT_EQ(general.find("\n" + label + " ") != std::string::npos, !opt.commands);
        for (const char* name : commands) {
            const Command* command = findCommand(name);
            ASSERT_NE(command, nullptr) << name;
            const std::string help = helpText(command);
            const std::string usage = help.substr(0, help.find('\n'));
            // commands is a blank-separated list of names. Both the list and the name get a blank
            // at either end before the search, so a name at the start or end of the list is found
            // and one that is merely part of a longer name is not: " stream " is found in " stream
            // record ".
            const bool applies =
                !opt.commands ||
                (std::string(" ") + opt.commands + " ").find(std::string(" ") + name + " ") !=
                    std::string::npos;
            // Every command's help lists the options for every command, and its own.
            EXPECT_EQ(help.find("\n" + label + " ") != std::string::npos, applies) << name;
            // The usage line spells out a command's own options in brackets. An option common to
            // all commands must not appear there, because "[BUS OPTIONS]" already stands for it,
            // so applying is not enough: the option must also have a command list.
            EXPECT_EQ(usage.find(std::string(" [") + opt.name) != std::string::npos,
                      applies && opt.commands)
                << name;
        }
    }
}

TEST(Help, ListsEveryModeInCodeOrderAndWrapsBefore88Columns) {
    const std::string general = helpText(nullptr);
    const size_t from = general.find("  --mode NAME");
    // Cuts out the help entry of --mode, from its label up to the label of --quiet. This relies on
    // --quiet coming directly after --mode in the help; an option placed between them would add
    // its words to the end of the excerpt and break the comparison below.
    std::istringstream modeHelp(general.substr(from, general.find("  -q, --quiet") - from));
    std::vector<std::string> words;
    for (std::string word; modeHelp >> word;)
        words.push_back(word);
    // NDOF has the highest code, 0x0C, so adding one gives the number of modes, 13. A mode added
    // after NDOF would need this line changed.
    const size_t modes = static_cast<size_t>(orvane::OpMode::NDOF) + 1;
    // Stops the test before words.end() - modes could step in front of the first word.
    ASSERT_GE(words.size(), modes);
    // The names end the entry, so taking the last 13 words skips the label and the description,
    // whatever their length.
    const std::vector<std::string> names(words.end() - modes, words.end());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_STREQ(names[i].c_str(), orvane::modeName(orvane::OpMode(i)));
    for (const std::string& line : split(general, '\n'))
        EXPECT_LE(line.size(), 87u) << line;
}

TEST(Help, UsageLinesShowEachCommandsOwnOptionsAndFiles) {
    // info shows the shortest form, with no options or files of its own, and load-cal shows that a
    // required file stands without brackets while options are bracketed.
    const std::pair<const char*, const char*> cases[] = {
        {"info", "info"},
        {"stream",
         "stream [--rate HZ] [--format table|csv|jsonl] [--fields LIST] [--count N] [--calibration "
         "FILE]"},
        {"calibrate", "calibrate [--save FILE] [--timeout S]"},
        {"load-cal", "load-cal FILE"},
    };
    for (const auto& [name, usage] : cases) {
        const std::string help = helpText(findCommand(name));
        // Only the first line is compared; the rest of the help is covered by the tests above.
        EXPECT_EQ(help.substr(0, help.find('\n')),
                  std::string("usage: orvanectl [BUS OPTIONS] ") + usage);
    }
}

// --- sample lines ------------------------------------------------------------------------------

class SampleLines : public testing::Test {
  protected:
    // Runs once before the first test of the suite. The table format prints the time of day in
    // local time, so without a fixed zone the expected 22:13:20 would depend on the machine. tzset
    // makes the C library take up the changed variable.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    // 2023-11-14 22:13:20.25 UTC, facing west (yaw -90°, shown as 270°), tilted nowhere.
    static TimedSample sample() {
        TimedSample s;
        // A quarter second is exact in binary, so the six decimals printed for it are .250000 with
        // no rounding noise.
        s.time = 1700000000.25;
        // Deliberately unrelated to time: this value belongs to another clock, and a formatter
        // that mixed the two up would be noticed.
        s.timestampNs = 123456789012345;
        s.t = 12.5;
        // In the order w, x, y, z. A turn about z by an angle a has w = cos(a/2) and z = sin(a/2),
        // so -90° gives 0.7071 and -0.7071. The yaw is then shown in the range from 0, as -90 +
        // 360 = 270.
        s.data.quat = {0.70710677f, 0.0f, 0.0f, -0.70710677f};
        s.data.accel = {0.5f, -9.81f, 0.125f};
        s.data.gyro = {0.0125f, -1.0f, 0.0f};
        s.data.temp = -5;
        return s;
    }
};

TEST_F(SampleLines, CarryTheHostTimeAndTheAnglesFromTheQuaternionInDegrees) {
    const TimedSample s = sample();
    // The three formats are checked against the same sample, so their differences stand out. Roll
    // and pitch must print as plain zeros: a negative zero would appear as -0.000 and fail.
    EXPECT_EQ(sampleLine(s, Format::Csv, defaultFields()),
              "1700000000.250000,0.000,0.000,270.000,0.500,-9.810,0.125,0.0125,-1.0000,0.0000,-5,"
              "12.500000");
    // The numbers have the same decimals as in the CSV line; JSON adds the keys and, at the end,
    // the monotonic timestamp.
    EXPECT_EQ(sampleLine(s, Format::Jsonl, defaultFields()),
              "{\"time\": 1700000000.250000, \"roll\": 0.000, \"pitch\": 0.000, \"yaw\": 270.000, "
              "\"accel_x\": 0.500, \"accel_y\": -9.810, \"accel_z\": 0.125, \"gyro_x\": 0.0125, "
              "\"gyro_y\": -1.0000, \"gyro_z\": 0.0000, \"temp\": -5, \"t\": 12.500000, "
              "\"timestamp_ns\": 123456789012345}");
    // Cells are right-aligned to fixed widths, which is what allows a live table to drop columns
    // later without moving the others.
    EXPECT_EQ(sampleLine(s, Format::Table, defaultFields()),
              "22:13:20.250    0.00    0.00  270.00    0.500   -9.810    0.125   0.0125  -1.0000 "
              "  0.0000    -5    12.500");
}

TEST_F(SampleLines, JsonHasNullWhereAValueIsNotFinite) {
    TimedSample s = sample();
    // One value in each of two groups is spoiled. JSON has no spelling for NaN or infinity, so
    // printing them as numbers would make the whole line unreadable to a parser.
    s.data.accel.x = std::nanf("");
    s.data.gyro.z = INFINITY;
    const std::string json = sampleLine(s, Format::Jsonl, defaultFields());
    // The neighbour is part of the search text, so the test also shows that a bad value does not
    // spread to the rest of its group.
    EXPECT_NE(json.find("\"accel_x\": null, \"accel_y\": -9.810"), std::string::npos) << json;
    EXPECT_NE(json.find("\"gyro_z\": null, \"temp\": -5,"), std::string::npos) << json;
}

TEST_F(SampleLines, HeadersNameTheFieldsInTheOrderOfTheLines) {
    const std::vector<std::string> fields = split(sampleHeader(Format::Csv, defaultFields()), ',');
    // Comparing the counts first gives a clear failure when a column is added to the header but
    // not to the line, or the other way round.
    ASSERT_EQ(fields.size(), split(sampleLine(sample(), Format::Csv, defaultFields()), ',').size());

    std::vector<std::string> jsonKeys;
    const std::string json = sampleLine(sample(), Format::Jsonl, defaultFields());
    // Collects the keys by walking from one opening quote to the next. In {"time": the quotes are
    // at positions 1 and 6, so the key is the 4 characters between them. The loop works only while
    // the values are numbers or null: a string value would bring quotes of its own and be taken
    // for a key.
    for (size_t quote = json.find('"'); quote != std::string::npos;
         quote = json.find('"', json.find('"', quote + 1) + 1))
        jsonKeys.push_back(json.substr(quote + 1, json.find('"', quote + 1) - quote - 1));
    ASSERT_EQ(jsonKeys.size(), fields.size() + 1);
    // JSON alone adds the monotonic nanoseconds, after the CSV's columns.
    EXPECT_EQ(jsonKeys.back(), "timestamp_ns");
    jsonKeys.pop_back();
    EXPECT_EQ(jsonKeys, fields);

    std::istringstream table(sampleHeader(Format::Table, defaultFields()));
    std::vector<std::string> columns;
    // Splitting at blanks works because no column name contains one.
    for (std::string word; table >> word;)
        columns.push_back(word);
    EXPECT_EQ(columns, fields);
    // A JSON line names its own fields, so this format has no header, and the result is an empty
    // string rather than an empty line.
    EXPECT_EQ(sampleHeader(Format::Jsonl, defaultFields()), "");
}

TEST_F(SampleLines, ALiveTableDropsWholeColumnGroupsToFitTheTerminal) {
    const TimedSample s = sample();
    struct Case {
        int columns;
        std::string header;
    };
    // The full table takes 12 columns for the time, 24 for the angles, 27 each for acceleration
    // and rotation, 6 for the temperature and 10 for the last column: 106 in all. Groups go from
    // the right, leaving 96, 90, 63 and 36 columns, and the widths 105, 95, 62 and 35 are each one
    // short of such a step. At 80 the 63 columns fit but 90 would not. Below 36 the time goes as
    // well, leaving 23 columns.
    const Case cases[] = {
        {0, sampleHeader(Format::Table, defaultFields())},  // width unknown: every column
        {106, sampleHeader(Format::Table, defaultFields())},
        {105,
         "time            roll   pitch     yaw  accel_x  accel_y  accel_z   gyro_x   gyro_y   "
         "gyro_z  temp"},
        {95,
         "time            roll   pitch     yaw  accel_x  accel_y  accel_z   gyro_x   gyro_y   "
         "gyro_z"},
        {80, "time            roll   pitch     yaw  accel_x  accel_y  accel_z"},
        {62, "time            roll   pitch     yaw"},
        {35, "   roll   pitch     yaw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string header = tableHeader(c.columns, defaultFields());
        const std::string line = tableLine(s, c.columns, defaultFields());
        EXPECT_EQ(header, c.header);
        // Header and line are cut by separate calls, so equal lengths show that both dropped the
        // same groups.
        EXPECT_EQ(line.size(), header.size());
        // Width 0 means the terminal's size is unknown and sets no limit, so there is nothing to
        // compare with.
        if (c.columns > 0) {
            EXPECT_LE(line.size(), static_cast<size_t>(c.columns));
        }
        // The same cells as in the full line, so each value stays under its column's name; only
        // the time's column is dropped from the front (12 characters and a blank).
        const size_t from = header.rfind("time", 0) == 0 ? 0 : 13;
        EXPECT_EQ(line, sampleLine(s, Format::Table, defaultFields()).substr(from, header.size()));
    }
}

TEST_F(SampleLines, FieldsChooseTheColumnGroupsInTheirOrder) {
    TimedSample s = sample();
    // 20.0625 is exact in binary and lies halfway between 20.062 and 20.063. The tie goes to the
    // even digit, so the CSV line expects 20.062, while the table's single decimal gives 20.1.
    s.data.mag = {20.0625f, -3.5f, 41.0f};
    // The four levels differ, so two swapped columns would show. Their order is sys, gyro, accel,
    // mag.
    s.cal = orvane::CalibrationStatus{3, 2, 1, 0};
    // Dereferenced without a check because the list is known to be good; parseFields returns an
    // empty optional for a list it refuses.
    const Fields fields = *parseFields("quat,mag,cal");
    EXPECT_EQ(sampleHeader(Format::Csv, fields),
              "time,qw,qx,qy,qz,mag_x,mag_y,mag_z,cal_sys,cal_gyro,cal_accel,cal_mag,t");
    EXPECT_EQ(sampleLine(s, Format::Csv, fields),
              "1700000000.250000,0.70711,0.00000,0.00000,-0.70711,20.062,-3.500,41.000,3,2,1,0,"
              "12.500000");
    EXPECT_EQ(sampleLine(s, Format::Table, fields),
              "22:13:20.250  0.7071  0.0000  0.0000 -0.7071    20.1    -3.5    41.0       3        "
              "2         1       0    12.500");
    s.cal.reset();  // not read: JSON null
    // The columns stay in the line when the levels are absent, so a reader finds the same keys in
    // every record.
    const std::string json = sampleLine(s, Format::Jsonl, fields);
    EXPECT_NE(json.find("\"cal_sys\": null, \"cal_gyro\": null"), std::string::npos) << json;

    // Every group once, in the order given; "all" in the order of --help.
    EXPECT_EQ(sampleHeader(Format::Csv, *parseFields("cal,euler")),
              "time,cal_sys,cal_gyro,cal_accel,cal_mag,roll,pitch,yaw,t");
    EXPECT_EQ(parseFields("all")->size(), static_cast<size_t>(kFieldCount));
    // The refused lists are an empty one, one whose trailing comma leaves an empty name, a
    // repeated group, a name that is not in use (the group is called quat), and "all" combined
    // with a group it already contains.
    for (const char* bad : {"", "euler,", "euler,euler", "quaternion", "all,mag"})
        EXPECT_FALSE(parseFields(bad)) << bad;
}

TEST_F(SampleLines, An80ColumnTableKeepsTheFirstChosenGroupsThatFit) {
    const Fields fields = *parseFields("euler,quat,mag,cal");
    // Time, angles and quaternion take 12 + 24 + 32 = 68 columns. The next group, mag, needs 24
    // more, and 92 is over 80, so the table ends after qz.
    EXPECT_EQ(tableHeader(80, fields),
              "time            roll   pitch     yaw      qw      qx      qy      qz");
    // The sum follows the order of the columns: time, euler, quat, mag, cal and the last column,
    // 137 together. Width 0 again means no limit.
    EXPECT_EQ(tableHeader(0, fields).size(), 12u + 24 + 32 + 24 + 35 + 10);
}

TEST(Terminal, TextIsCutByDisplayColumnsNotBytes) {
    // The ellipsis is three bytes in UTF-8 but one column on screen: 7 letters, the ellipsis and 4
    // more characters make 12 columns in 14 bytes.
    EXPECT_EQ(displayWidth("waiting… 3 s"), 12);
    EXPECT_EQ(fitToWidth("waiting… 3 s", 8), "waiting…");
    // One column less drops the ellipsis as a whole. Cutting by bytes would leave part of its
    // sequence behind and print a broken character.
    EXPECT_EQ(fitToWidth("waiting… 3 s", 7), "waiting");
    EXPECT_EQ(fitToWidth("°C", 1), "°");
    // A width of 0 stands for an unknown terminal and leaves the text alone, instead of cutting it
    // to nothing.
    EXPECT_EQ(fitToWidth("abc", 0), "abc");
    EXPECT_EQ(fitToWidth("abc", 3), "abc");
}

// --- calibration -------------------------------------------------------------------------------

TEST(CalibrationHints, NameWhatToDoForEachSensorStillShortOfLevel3) {
    const std::string gyro = "gyro: keep still for a few seconds";
    const std::string accel = "accel: hold still in six orientations, each face up in turn";
    const std::string mag = "mag: move slowly in a figure-eight";
    const std::string sys = "sys: keep moving gently until it settles";
    struct Case {
        CalibrationStatus status;  // sys, gyro, accel, mag
        std::string hints;
    };
    // The hints follow the order gyro, accel, mag, whatever the levels are. In the row 2, 3, 1, 3
    // the overall level is short as well, but only accel is named; the sys hint appears in the
    // last row, where the three sensors have reached 3.
    const Case cases[] = {
        {{3, 3, 3, 3}, ""},
        {{0, 0, 0, 0}, gyro + "; " + accel + "; " + mag},  // sys waits for the sensors
        {{2, 3, 1, 3}, accel},
        {{3, 2, 3, 2}, gyro + "; " + mag},
        {{0, 3, 3, 3}, sys},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(calibrationLevels(c.status));
        EXPECT_EQ(calibrationHints(c.status), c.hints);
        const std::string levels = "calibration: " + calibrationLevels(c.status);
        // With no hints left the line ends after the levels, without an empty pair of brackets.
        EXPECT_EQ(calibrationProgress(c.status),
                  c.hints.empty() ? levels : levels + "  (" + c.hints + ")");
    }
    EXPECT_EQ(calibrationLevels({1, 2, 3, 0}), "sys=1 gyro=2 accel=3 mag=0");
}

TEST(CalibrationProgress, ANarrowTerminalGetsBriefHintsAsManyAsFit) {
    const CalibrationStatus none{0, 0, 0, 0};
    const std::string levels = "calibration: sys=0 gyro=0 accel=0 mag=0";
    struct Case {
        int columns;
        std::string line;
    };
    // The levels take 39 columns and the full hints 131; with two blanks and the brackets that is
    // 174. One column less switches to the brief hints. An ellipsis stands for those that do not
    // fit, and it has to fit too: the line with two brief hints and the ellipsis is 87 columns, so
    // at 86 the second hint goes. With one hint it would be 62, so at 61 the levels stand alone,
    // and below 39 they are cut themselves.
    const Case cases[] = {
        {0, calibrationProgress(none)},
        {174, calibrationProgress(none)},  // the full line just fits
        {173, levels + "  (gyro: keep still; accel: six orientations; mag: figure-eight)"},
        {86, levels + "  (gyro: keep still; …)"},
        {87, levels + "  (gyro: keep still; accel: six orientations; …)"},
        {61, levels},
        {20, "calibration: sys=0 g"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string line = calibrationProgress(none, c.columns);
        EXPECT_EQ(line, c.line);
        if (c.columns > 0) {
            EXPECT_LE(displayWidth(line), c.columns);
        }
    }
    // The cut applies to a finished calibration as well, where there are no hints that could be
    // dropped first.
    EXPECT_EQ(calibrationProgress({3, 3, 3, 3}, 20), "calibration: sys=3 g");
}

// --- the device node --------------------------------------------------------------------------

TEST(PermissionAdvice, NamesTheGroupThatHasAccessOrSaysWhoHasIt) {
    const std::string denied = " is not readable and writable by this user: ";
    const std::string udev = "let a group in with a udev rule, e.g. KERNEL==\"";
    const std::string udevEnd =
        "\", MODE=\"0660\", and add the user to that group (then log in again), or run as root";
    struct Case {
        NodeAccess node;
        bool serial;
        std::string advice;  // after "PATH is not readable and writable by this user: "
    };
    // The modes are octal: 020000 marks a character device and the last three digits are the
    // permissions, which the advice prints. Joining a group is suggested when the group can both
    // read and write and is not root's. Mode 0066 shows that the owner's rights do not matter for
    // that. In the other rows a udev rule is offered, naming dialout for a serial port and i2c
    // otherwise. With 0666 the mode already lets everyone in, so neither a group nor a rule is
    // proposed.
    const Case cases[] = {
        {{"root", "dialout", 20, 020660},
         true,
         "add the user to group 'dialout' (then log in again), or run as root"},
        {{"root", "i2c", 998, 020660},
         false,
         "add the user to group 'i2c' (then log in again), or run as root"},
        // Read and write for the group: reading alone is not enough.
        {{"root", "dialout", 20, 020640},
         true,
         "only its owner 'root' may (root:dialout, mode 0640); " + udev +
             "NODE\", GROUP=\"dialout" + udevEnd},
        {{"root", "root", 0, 020600},
         true,
         "only its owner 'root' may (root:root, mode 0600); " + udev + "NODE\", GROUP=\"dialout" +
             udevEnd},
        // Root's group is no group to join.
        {{"root", "root", 0, 020660},
         false,
         "only its owner 'root' and group 'root' may (root:root, mode 0660); " + udev +
             "NODE\", GROUP=\"i2c" + udevEnd},
        {{"pi", "pi", 1000, 020604},
         false,
         "only its owner 'pi' may (pi:pi, mode 0604); " + udev + "NODE\", GROUP=\"i2c" + udevEnd},
        {{"root", "root", 0, 020000},
         true,
         "nobody but root may (root:root, mode 0000); " + udev + "NODE\", GROUP=\"dialout" +
             udevEnd},
        {{"root", "plugdev", 46, 020066},
         false,
         "add the user to group 'plugdev' (then log in again), or run as root"},
        {{"root", "root", 0, 020666},
         true,
         "its mode 0666 lets everyone in, so an ACL or a security module keeps this user out "
         "(getfacl /dev/NODE shows the ACL), or run as root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.advice);
        EXPECT_EQ(permissionAdvice("/dev/NODE", c.node, c.serial), "/dev/NODE" + denied + c.advice);
    }
}

// The kernel's i2c device names (BUS-ADDRESS, four hex digits) and their sysfs unbind file.
TEST(KernelDriverAdvice, GivesTheUnbindCommandForTheBusAndAddressAndTheOverlayToRemove) {
    struct Case {
        const char* node;
        uint8_t address;
        // Empty when the driver's name is not known; the advice then speaks of a kernel driver in
        // general terms instead of quoting a name.
        std::optional<std::string> driver;
        std::string advice;
    };
    const std::string forGood =
        ", and for good remove the dtoverlay= line that declares the chip from "
        "/boot/firmware/config.txt (/boot/config.txt before Bookworm), then reboot";
    const std::string anyDriver =
        "a kernel driver (the kernel's own bno055 driver when the board's device tree declares "
        "the chip)";
    // The device name is built from the number in the node's path and the address in four hex
    // digits: /dev/i2c-10 and 0x29 give 10-0029. The two-digit bus number shows that the whole
    // number is taken. A path such as /dev/imu-bus carries no number, so the command shows N and
    // explains what to put there.
    const Case cases[] = {
        {"/dev/i2c-1", 0x28, std::nullopt,
         "address 0x28 on /dev/i2c-1 is held by " + anyDriver +
             ": release it until the next boot with 'echo 1-0028 | sudo tee "
             "/sys/bus/i2c/devices/1-0028/driver/unbind'" +
             forGood},
        {"/dev/i2c-10", 0x29, std::string("bno055"),
         "address 0x29 on /dev/i2c-10 is held by the kernel driver 'bno055': release it until "
         "the next boot with 'echo 10-0029 | sudo tee /sys/bus/i2c/devices/10-0029/driver/unbind'" +
             forGood},
        {"/dev/imu-bus", 0x28, std::nullopt,
         "address 0x28 on /dev/imu-bus is held by " + anyDriver +
             ": release it until the next boot with 'echo N-0028 | sudo tee "
             "/sys/bus/i2c/devices/N-0028/driver/unbind' (N: the number of the bus, as in "
             "/dev/i2c-N)" +
             forGood},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        EXPECT_EQ(kernelDriverAdvice(c.node, c.address, c.driver), c.advice);
    }
}

// --- doctor ------------------------------------------------------------------------------------

TEST(DoctorReport, IsHealthyOnlyWhenNoCheckWarnedOrFailed) {
    Report healthy;
    // add both records the verdict and returns the line to print. The verdict is padded to a
    // common width, so the check names line up below one another.
    EXPECT_EQ(healthy.add(Verdict::Ok, "device", "/dev/i2c-1 is readable and writable"),
              "OK    device: /dev/i2c-1 is readable and writable");
    healthy.add(Verdict::Ok, "chip", "fine");
    EXPECT_EQ(healthy.verdictLine(), "verdict: healthy");
    EXPECT_EQ(healthy.exitStatus(), kExitOk);

    Report sick;
    EXPECT_EQ(sick.add(Verdict::Ok, "device", "fine"), "OK    device: fine");
    EXPECT_EQ(sick.add(Verdict::Fail, "chip", "no answer"), "FAIL  chip: no answer");
    EXPECT_EQ(sick.add(Verdict::Skip, "consistency", "needs the chip"),
              "SKIP  consistency: needs the chip");
    EXPECT_EQ(sick.add(Verdict::Warn, "diagnostics", "retried"), "WARN  diagnostics: retried");
    // The names come in the order the checks were added. Both failures and warnings are listed,
    // while the skipped check is left out: it says nothing about the device.
    EXPECT_EQ(sick.verdictLine(), "verdict: problems found (chip, diagnostics)");
    EXPECT_EQ(sick.exitStatus(), kExitFailed);
}

// What to change on a board whose I2C bytes come back garbled, as the user reads it.
const std::string kI2cCorruptionAdvice =
    "bytes are corrupted on the bus, the classic sign of an I2C controller that mishandles the "
    "chip's clock stretching (the Raspberry Pi's does); on that board, either lower the bus "
    "clock: dtparam=i2c_arm_baudrate=10000 in /boot/firmware/config.txt (/boot/config.txt before "
    "Bookworm), then reboot; or move the chip to a software I2C bus that waits for stretching: "
    "dtoverlay=i2c-gpio,bus=3,i2c_gpio_sda=23,i2c_gpio_scl=24 there (SDA to GPIO 23, pin 16; SCL "
    "to GPIO 24, pin 18), reboot and use --i2c /dev/i2c-3; or use the chip's serial interface "
    "(PS1 high, PS0 low; --uart /dev/serial0)";

TEST(DoctorConsistency, JudgesTheModeRegisterReadsAgainstEachOtherAndTheModeSet) {
    // Writes out runs of equal answers: {20, 0x0C}, {5, 0x8C}, {25, 0x0C} becomes a list of 50
    // bytes with the five odd ones in the middle.
    auto reads = [](std::vector<std::pair<int, uint8_t>> runs) {
        std::vector<uint8_t> values;
        for (const auto& [n, value] : runs)
            values.insert(values.end(), static_cast<size_t>(n), value);
        return values;
    };
    // A local copy, so the rows below can join it to other text under a shorter name.
    const std::string i2cAdvice = kI2cCorruptionAdvice;
    struct Case {
        std::vector<uint8_t> values;
        int failed;
        bool serial;
        Verdict verdict;
        std::string detail;
    };
    // In each row the answers and the failed reads add up to 50, as in 45 + 3 + 2. Where both
    // occur, the differing answers decide the text, because they point at corruption rather than
    // silence. Steady answers that are merely the wrong mode give a warning, since the bus itself
    // is consistent. The last row has no answers at all, so there is no majority value to compare
    // with and only the failures are reported.
    const Case cases[] = {
        {reads({{50, 0x0C}}), 0, false, Verdict::Ok,
         "mode register read 50 times, always 0x0C (NDOF)"},
        // Bit 7 flipped, as a bus master that mishandles clock stretching does.
        {reads({{20, 0x0C}, {5, 0x8C}, {25, 0x0C}}), 0, false, Verdict::Fail,
         "mode register read 50 times: 5 answers differed from 0x0C; " + i2cAdvice},
        // The majority is the reference, even when it is the corrupted value.
        {reads({{20, 0x0C}, {30, 0x8C}}), 0, false, Verdict::Fail,
         "mode register read 50 times: 20 answers differed from 0x8C; " + i2cAdvice},
        {reads({{45, 0x0C}, {3, 0x0D}}), 2, true, Verdict::Fail,
         "mode register read 50 times: 3 answers differed from 0x0C; bytes are corrupted on the "
         "way; over I2C this is the classic sign of clock stretching mishandled by the bus "
         "master, over serial check wiring, ground, cable length and the baud rate"},
        {reads({{48, 0x0C}}), 2, false, Verdict::Fail, "2 of 50 reads of the mode register failed"},
        {reads({{50, 0x08}}), 0, false, Verdict::Warn,
         "mode register read 50 times, always 0x08, but NDOF (0x0C) was set"},
        {{}, 50, false, Verdict::Fail, "50 of 50 reads of the mode register failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        // NDOF is the mode that was set in every row, so 0x08 is judged wrong although all 50
        // answers agree.
        const CheckResult r = judgeConsistency(c.values, c.failed, OpMode::NDOF, c.serial);
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.detail, c.detail);
    }
}

TEST(DoctorDiagnostics, FailsOnLostReadsReconnectsOrDroppedFramesAndWarnsOnRetries) {
    auto counters = [](uint32_t reads, uint32_t writes, uint32_t reconnects,
                       uint32_t inconsistent = 0) {
        Diagnostics d;
        d.read_failures = reads;
        d.write_failures = writes;
        d.reconnect_attempts = reconnects;
        d.inconsistent_frames = inconsistent;
        return d;
    };
    // The two hints differ in one word: pull-ups concern the I2C lines, while a serial link needs
    // a common ground.
    const std::string i2c = "; check wiring, pull-ups, power and cable length";
    const std::string serial = "; check wiring, ground, power and cable length";
    struct Case {
        int failed;
        Diagnostics d;
        bool serial;
        Verdict verdict;
        std::string detail;
    };
    // Failures that a retry made good are a warning as long as no full read was lost. A reconnect
    // or a dropped frame fails the check even when all 100 reads succeeded in the end. The last
    // row has a read failure as well as a dropped frame, and the corruption advice replaces the
    // general wiring hint there.
    const Case cases[] = {
        {0, counters(0, 0, 0), false, Verdict::Ok,
         "100 full reads, 0 failed; counters: 0 read failures, 0 write failures, 0 reconnects, 0 "
         "frames dropped as inconsistent"},
        {0, counters(3, 0, 0), false, Verdict::Warn,
         "100 full reads, 0 failed; counters: 3 read failures, 0 write failures, 0 reconnects, 0 "
         "frames dropped as inconsistent (retried successfully)" +
             i2c},
        {0, counters(0, 1, 0), true, Verdict::Warn,
         "100 full reads, 0 failed; counters: 0 read failures, 1 write failures, 0 reconnects, 0 "
         "frames dropped as inconsistent (retried successfully)" +
             serial},
        {2, counters(12, 0, 0), true, Verdict::Fail,
         "100 full reads, 2 failed; counters: 12 read failures, 0 write failures, 0 reconnects, 0 "
         "frames dropped as inconsistent" +
             serial},
        {0, counters(5, 0, 1), false, Verdict::Fail,
         "100 full reads, 0 failed; counters: 5 read failures, 0 write failures, 1 reconnects, 0 "
         "frames dropped as inconsistent" +
             i2c},
        // Frames garbled on two reads in a row: the bus corrupts bytes, and the board's fix.
        {0, counters(0, 0, 0, 4), false, Verdict::Fail,
         "100 full reads, 0 failed; counters: 0 read failures, 0 write failures, 0 reconnects, 4 "
         "frames dropped as inconsistent; " +
             kI2cCorruptionAdvice},
        {0, counters(1, 0, 0, 1), true, Verdict::Fail,
         "100 full reads, 0 failed; counters: 1 read failures, 0 write failures, 0 reconnects, 1 "
         "frames dropped as inconsistent; bytes are corrupted on the way; over I2C this is the "
         "classic sign of clock stretching mishandled by the bus master, over serial check "
         "wiring, ground, cable length and the baud rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        const CheckResult r = judgeDiagnostics(100, c.failed, c.d, c.serial);
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.detail, c.detail);
    }
}

// --- the live view -----------------------------------------------------------------------------

namespace {

orvanectl::ViewTick exampleTick() {
    orvane::AllDataSample s;
    s.timestamp_ns = 123456789012;
    s.sequence = 1234;
    // Differs from the tick's own missed below, so the expected JSON shows which of the two is
    // sent: the tick's 7, not this 2.
    s.missed = 2;
    orvane::BNO055::AllData& d = s.data;
    d.quat = {0.70710678f, 0.0f, 0.0f, 0.70710678f};  // 90° about z
    d.accel = {0.25f, -1.5f, 9.81f};
    d.linear_accel = {0.125f, 0.0f, -0.0625f};
    d.gravity = {0.0f, 0.0f, 9.81f};
    // 20.0625 is a tie at three decimals and prints as 20.062. The same happens to -0.0625 in the
    // linear acceleration, which prints as -0.062.
    d.mag = {20.0625f, -3.5f, -40.0f};
    d.gyro = {0.001f, -0.5f, 3.14159f};
    d.temp = -4;
    orvanectl::ViewTick tick;
    tick.sample = s;
    // More digits than the event shows, so the rounding to six decimals, 12.345679, is checked
    // too.
    tick.t = 12.3456789;
    tick.missed = 7;
    // Here and in the diagnostics the values differ from one another, so a pair of swapped keys in
    // the event would be noticed.
    tick.calibration = {1, 3, 2, 0};
    tick.diagnostics = {4, 5, 6, 8, 9, 10};
    tick.rateHz = 99.84;
    return tick;
}

}  // namespace

TEST(ViewEvent, HoldsEveryKeyThePageReadsInOrderWithTheirUnits) {
    const ViewTick tick = exampleTick();
    // The whole text is compared, so a key that is renamed, moved or given other decimals fails
    // here. The hint comes from calibrationHints itself, because its wording is tested elsewhere;
    // it has no quotes or backslashes, so it can be put into the expected JSON as it is.
    EXPECT_EQ(viewEventJson(tick),
              "{\"t\": 12.345679, \"timestamp_ns\": 123456789012, \"sequence\": 1234, "
              "\"missed\": 7, \"quat\": {\"w\": 0.707107, \"x\": 0.000000, \"y\": 0.000000, "
              "\"z\": 0.707107}, \"euler\": {\"roll\": 0.000, \"pitch\": 0.000, \"yaw\": 90.000}, "
              "\"accel\": [0.250, -1.500, 9.810], \"linear_accel\": [0.125, 0.000, -0.062], "
              "\"gravity\": [0.000, 0.000, 9.810], \"mag\": [20.062, -3.500, -40.000], "
              "\"gyro\": [0.00100, -0.50000, 3.14159], \"temp\": -4, \"calibration\": {\"sys\": 1, "
              "\"gyro\": 3, \"accel\": 2, \"mag\": 0, \"hint\": \"" +
                  calibrationHints(tick.calibration) +
                  "\"}, \"diagnostics\": {\"write_failures\": 4, \"read_failures\": 5, "
                  "\"reconnect_attempts\": 6, \"inconsistent_frames\": 8, "
                  "\"overruns_retried\": 9, \"configurations_restored\": 10}, "
                  "\"rate_hz\": 99.8}");
}

TEST(ViewEvent, ValuesThatAreNotNumbersAreNullAndFullCalibrationHasNoHint) {
    ViewTick tick = exampleTick();
    tick.sample.data.mag.y = std::nanf("");
    tick.sample.data.gyro.z = INFINITY;
    tick.calibration = {3, 3, 3, 3};
    const std::string json = viewEventJson(tick);
    // The null keeps its place in the array. Leaving the value out would shift z into the position
    // where the page reads y.
    EXPECT_NE(json.find("\"mag\": [20.062, null, -40.000]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"gyro\": [0.00100, -0.50000, null]"), std::string::npos) << json;
    // The hint key stays, with an empty string, so a reader need not handle its absence.
    EXPECT_NE(json.find("\"mag\": 3, \"hint\": \"\"}"), std::string::npos) << json;
}

TEST(ViewInfo, SaysTheVersionBusRatesAndWhetherThreeJsIsServed) {
    EXPECT_EQ(viewInfoJson({"0.1.0", "/dev/i2c-1 at 0x28", 100, 30, true}),
              "{\"version\": \"0.1.0\", \"bus\": \"/dev/i2c-1 at 0x28\", \"rate_hz\": 100.000, "
              "\"display_hz\": 30.000, \"three\": true}");
    // A bus name with a quote and a backslash: written without escaping, it would end the string
    // early and spoil the object.
    EXPECT_EQ(viewInfoJson({"1", "/dev/tty\"x\\", 0.5, 12.5, false}),
              "{\"version\": \"1\", \"bus\": \"/dev/tty\\\"x\\\\\", \"rate_hz\": 0.500, "
              "\"display_hz\": 12.500, \"three\": false}");
}

// orvanectl, the benchmarks and the soak write their JSON strings through the one escaping.
TEST(JsonString, EscapesQuotesBackslashesAndControlCharactersOnly) {
    struct Case {
        // A std::string rather than a C string, because one of the texts starts with a zero byte.
        std::string text;
        const char* json;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain /dev/i2c-1", "\"plain /dev/i2c-1\""},
        {"a \"b\"", "\"a \\\"b\\\"\""},
        {"C:\\x\\", "\"C:\\\\x\\\\\""},
        {std::string("\0\x01\t\n\r\x1f", 6), "\"\\u0000\\u0001\\u0009\\u000a\\u000d\\u001f\""},
        {" ~", "\" ~\""},              // 0x20 and 0x7E: printable
        {"\x7f", "\"\x7f\""},          // DEL: JSON leaves it as it is
        {"µT °C ✓", "\"µT °C ✓\""},    // UTF-8 passes byte for byte
        {"\xff\x80", "\"\xff\x80\""},  // so do bytes above 0x7F that are no UTF-8
    };
    for (const Case& c : cases) {
        // PrintToString escapes the control characters, so the label of a failing row stays
        // readable.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(orvane::internal::jsonString(c.text), c.json);
    }
    // Keys pass through the same escaping as values.
    EXPECT_EQ(orvane::harness::Json().text("k\x01", "\"v\\").str(),
              "{\"k\\u0001\": \"\\\"v\\\\\"}");
}

TEST(PageFiles, OnlyTheFixedListIsServedWhateverThePathSays) {
    struct Case {
        const char* path;
        const char* name;  // nullptr: nothing
    };
    // Paths are compared as they come, without folding case or resolving dots and double slashes.
    // "/./view.js" would name an existing page file if it were resolved, and is still refused. A
    // path that is not on the list is therefore never turned into a file name.
    const Case cases[] = {
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/view.js", "view.js"},
        {"/view.css", "view.css"},
        {"", nullptr},
        {"index.html", nullptr},
        {"/INDEX.HTML", nullptr},
        {"/../index.html", nullptr},
        {"/./view.js", nullptr},
        {"//view.js", nullptr},
        {"/view.js/", nullptr},
        {"/view/index.html", nullptr},
        {"/lib/three.min.js", nullptr},  // served from its own place, not the view directory
        {"/../../etc/passwd", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const PageFile* file = findPageFile(c.path);
        // The dash stands for "nothing" on both sides, because a std::string must not be built
        // from a null pointer.
        EXPECT_EQ(file ? std::string(file->name) : "-", c.name ? c.name : "-");
    }
    EXPECT_STREQ(findPageFile("/")->contentType, "text/html; charset=utf-8");
    EXPECT_STREQ(findPageFile("/view.js")->contentType, "text/javascript; charset=utf-8");
    EXPECT_STREQ(findPageFile("/view.css")->contentType, "text/css; charset=utf-8");
}

TEST(PageFiles, TheInstalledDirectoryBesideTheProgramWinsWhenItHoldsThePage) {
    // mkdtemp writes the generated name over the six X characters, so this must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/orvane-view-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::string bin = root + "/bin", view = root + "/share/orvane/view";
    ASSERT_EQ(std::system(("mkdir -p " + bin + " " + view).c_str()), 0);
    // The installed directory exists by now but is still empty, so the fallback is expected: the
    // presence of index.html decides, not that of the directory.
    EXPECT_EQ(viewDirectory(bin + "/orvanectl", "../share/orvane/view", "/src/view"), "/src/view");
    ASSERT_EQ(std::system(("touch " + view + "/index.html").c_str()), 0);
    // The result is the program's directory with the relative path appended, and the ".." is left
    // in place; a normalised path would not match.
    EXPECT_EQ(viewDirectory(bin + "/orvanectl", "../share/orvane/view", "/src/view"),
              bin + "/../share/orvane/view");
    // With an empty program path there is no directory to start from, so the fallback is used even
    // though the installed page exists.
    EXPECT_EQ(viewDirectory("", "../share/orvane/view", "/src/view"), "/src/view");
    std::system(("rm -rf " + root).c_str());
}

TEST(ListenAddress, TakesHostColonPortWithIpv6InBrackets) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
        const char* shown;
    };
    // Host and port are split with IPv6 in mind: "::1:8080" is refused because it could be an
    // address as a whole, and the brackets remove the doubt. They are not part of the host and
    // come back when the address is shown. A port is digits only, from 0 to 65535, so signs,
    // trailing letters and 65536 are refused.
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080"},
        {"0.0.0.0:0", "0.0.0.0", 0, "0.0.0.0:0"},
        {"localhost:65535", "localhost", 65535, "localhost:65535"},
        {"[::1]:8080", "::1", 8080, "[::1]:8080"},
        {"[::]:80", "::", 80, "[::]:80"},
        {"8080", nullptr, 0, nullptr},
        {":8080", nullptr, 0, nullptr},
        {"host:", nullptr, 0, nullptr},
        {"host:65536", nullptr, 0, nullptr},
        {"host:123456", nullptr, 0, nullptr},
        {"host:-1", nullptr, 0, nullptr},
        {"host:+80", nullptr, 0, nullptr},
        {"host:80x", nullptr, 0, nullptr},
        {"::1:8080", nullptr, 0, nullptr},
        {"[::1]8080", nullptr, 0, nullptr},
        {"[::1]:", nullptr, 0, nullptr},
        {"[]:80", nullptr, 0, nullptr},
        {"[::1:80", nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ListenAddress> address = parseListenAddress(c.text);
        // An assertion that ends the test, because the lines below read the address and the
        // expected host.
        ASSERT_EQ(address.has_value(), c.host != nullptr);
        if (!address) continue;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
        // hostPort takes the port as an argument, so a caller that asked for port 0 can show the
        // one it was actually given.
        EXPECT_EQ(address->hostPort(address->port), c.shown);
    }
}

TEST(ListenAddress, EverySpellingOfLoopbackKeepsThePageOnThisMachine) {
    // Judged by the address bound, so that every spelling the resolver takes counts.
    for (const char* host : {"127.0.0.1", "127.1", "0x7f.1", "0177.0.0.1", "127.1.2.3",
                             "2130706433", "localhost", "LocalHost", "::1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(listenOn({host, 0}, std::string(host) + ":0").loopback);
    }
    for (const char* host : {"0.0.0.0", "::"}) {
        SCOPED_TRACE(host);
        // The wildcard addresses accept connections on all interfaces, so the page would be
        // reachable from other machines.
        EXPECT_FALSE(listenOn({host, 0}, std::string(host) + ":0").loopback);
    }
    // Other machines' addresses, which cannot be bound here.
    for (const char* host : {"192.168.1.5", "128.0.0.1", "10.127.0.1"}) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        ASSERT_EQ(::inet_pton(AF_INET, host, &v4.sin_addr), 1);
        EXPECT_FALSE(isLoopback(reinterpret_cast<const sockaddr*>(&v4))) << host;
    }
    for (const char* host : {"::2", "::ffff:10.0.0.1", "fe80::1"}) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        ASSERT_EQ(::inet_pton(AF_INET6, host, &v6.sin6_addr), 1);
        EXPECT_FALSE(isLoopback(reinterpret_cast<const sockaddr*>(&v6))) << host;
    }
}

TEST(ListenAddress, AnAddressThatCannotBeListenedOnSaysWhy) {
    // Port 0 lets the system choose, and first.port is the number it chose. The socket stays in
    // scope to the end of the test, so the port is still taken when the first row asks for it.
    const ListeningSocket first = listenOn({"127.0.0.1", 0}, "127.0.0.1:0");
    const std::string taken = "127.0.0.1:" + std::to_string(first.port);
    struct Case {
        ListenAddress address;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        // Another listener on the same port, whatever socket options it used.
        {{"127.0.0.1", first.port},
         taken,
         "could not listen on " + taken + ": Address already in use"},
        {{"256.0.0.1", 0},
         "256.0.0.1:0",
         "could not listen on 256.0.0.1:0: not an IPv4 address (four numbers of 0 to 255, e.g. "
         "127.0.0.1)"},
        {{"1.2.3.4.5", 0},
         "1.2.3.4.5:0",
         "could not listen on 1.2.3.4.5:0: not an IPv4 address (four numbers of 0 to 255, e.g. "
         "127.0.0.1)"},
        {{"192.0.2.1", 0},
         "192.0.2.1:0",
         "could not listen on 192.0.2.1:0: Cannot assign requested address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            listenOn(c.address, c.text);
            // Without this line a call that succeeds would pass unnoticed, as the comparison sits
            // in the handler.
            ADD_FAILURE() << "listened";
        } catch (const Failure& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(RequestHead, IsReadLineByLineUpToTheEmptyLine) {
    struct Case {
        const char* bytes;
        HeadParse result;
        const char* method;
        const char* path;
        int minor;
    };
    // Lines may end in a bare line feed, an empty line before the request is skipped, and the
    // query after "?" is cut from the path. A head without its closing empty line is incomplete,
    // not wrong, since more bytes may follow. Malformed covers another major version, a full URL
    // as the target, two blanks in a row, a header without a colon and a continued header line.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadParse::Complete, "GET", "/", 1},
        {"HEAD /view.js?v=1 HTTP/1.0\n\n", HeadParse::Complete, "HEAD", "/view.js", 0},
        {"\r\nGET /events HTTP/1.1\r\n\r\n", HeadParse::Complete, "GET", "/events", 1},
        {"GET / HTTP/1.1\r\nHost: x\r\n", HeadParse::Incomplete, "", "", 1},
        {"GET / HTTP/1.1", HeadParse::Incomplete, "", "", 1},
        {"GET / HTTP/2.0\r\n\r\n", HeadParse::Malformed, "", "", 1},
        {"GET http://x/ HTTP/1.1\r\n\r\n", HeadParse::Malformed, "", "", 1},
        {"GET  / HTTP/1.1\r\n\r\n", HeadParse::Malformed, "", "", 1},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", HeadParse::Malformed, "", "", 1},
        {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", HeadParse::Malformed, "", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        HttpRequest request;
        ASSERT_EQ(parseRequestHead(c.bytes, request), c.result);
        // The expected method and path are filled in only for complete requests, so the other rows
        // end here.
        if (c.result != HeadParse::Complete) continue;
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.minorVersion, c.minor);
    }
    HttpRequest request;
    // The header is sent in mixed case with extra blanks around its value. It is found by its
    // lower-case name, and the value comes back trimmed but with its quotes.
    ASSERT_EQ(parseRequestHead("GET / HTTP/1.1\r\nIf-None-Match:  \"a\" \r\n\r\n", request),
              HeadParse::Complete);
    EXPECT_EQ(request.header("if-none-match"), "\"a\"");
    // A header that was not sent reads as an empty string, so callers need no separate test for
    // its presence.
    EXPECT_EQ(request.header("host"), "");
}

TEST(RateMeter, CountsSamplesOverEachSecondOfTheirOwnTime) {
    RateMeter meter;
    constexpr int64_t kSecond = 1000000000;
    // The first call only sets the starting point, count 1 at 5 s; one point gives no rate yet.
    EXPECT_EQ(meter.update(1, 5 * kSecond), 0.0);                 // the start
    EXPECT_EQ(meter.update(50, 5 * kSecond + kSecond / 2), 0.0);  // not a second yet
    // A full second has passed since the start: (101 - 1) / 1 s = 100. This point then becomes the
    // start of the next interval.
    EXPECT_DOUBLE_EQ(meter.update(101, 6 * kSecond), 100.0);
    EXPECT_DOUBLE_EQ(meter.update(120, 6 * kSecond + kSecond / 2), 100.0);  // kept
    // Measured from the last full interval, not from the half-second call before it: 146 - 101 =
    // 45 samples between 6 s and 8 s, so 22.5 per second. Dividing by the real 2 s is what makes a
    // stall visible.
    EXPECT_DOUBLE_EQ(meter.update(146, 8 * kSecond), 22.5);                 // a stall: 45 in 2 s
}

TEST(EventFeed, EachWaiterGetsTheNewestEventOnceAndAStopEndsEveryWait) {
    using namespace std::chrono_literals;
    EventFeed feed;
    // Each waiter keeps its own position in the feed, which next moves forward when it hands out
    // an event. Starting from 0 means nothing has been seen.
    uint64_t seen = 0;
    EventFeed::Event event;
    // A wait of 0 ms turns the call into a poll, so these steps need no second thread.
    EXPECT_EQ(feed.next(seen, event, 0ms), EventFeed::Wait::Timeout);
    feed.publish("one");
    feed.publish("two");  // a slow stream skips to the newest
    ASSERT_EQ(feed.next(seen, event, 0ms), EventFeed::Wait::Event);
    EXPECT_EQ(*event, "two");
    EXPECT_EQ(feed.next(seen, event, 0ms), EventFeed::Wait::Timeout);  // sent once

    uint64_t otherSeen = 0;
    EventFeed::Event other;
    // A waiter that starts later still gets the current event, although the first one has already
    // taken it.
    ASSERT_EQ(feed.next(otherSeen, other, 0ms), EventFeed::Wait::Event);
    // Compares the pointers, not the texts: both waiters must hold the same string object, so more
    // streams do not mean more copies.
    EXPECT_EQ(other.get(), event.get());  // built once, shared

    // Waiters on other threads: woken by an event, then by the stop.
    std::vector<std::thread> waiters;
    std::atomic<int> events{0}, stops{0};
    for (int i = 0; i < 3; ++i) {
        // seen is captured by value, so the threads start from the event already read above and
        // "three" is new to each of them. The thread can begin its wait before or after the
        // publish; the position makes it get the event in both cases.
        waiters.emplace_back([&feed, &events, &stops, seen] {
            uint64_t mine = seen;
            EventFeed::Event e;
            for (;;) {
                const EventFeed::Wait wait = feed.next(mine, e, 10s);
                // The loop goes on after an event, so each thread is waiting again when the stop
                // arrives.
                if (wait == EventFeed::Wait::Event) ++events;
                if (wait == EventFeed::Wait::Stopped) break;
            }
            ++stops;
        });
    }
    feed.publish("three");
    // The stop has to come after all three have counted the event. Stopping earlier could end a
    // wait before its event was delivered and leave the loop short of 3 for good.
    while (events.load() < 3)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    feed.stop();
    for (std::thread& t : waiters)
        t.join();
    // The bound lies well under the 10 s wait, so a stop that failed to wake the threads would
    // exceed it, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the 10 s wait
    EXPECT_EQ(stops.load(), 3);
    // This position has not read "three" yet, and the answer is still Stopped: after a stop, an
    // unread event is no longer handed out.
    EXPECT_EQ(feed.next(seen, event, 0ms), EventFeed::Wait::Stopped);
}

TEST(StreamSlots, RefuseBeyondTheLimitUntilOneIsGivenBack) {
    StreamSlots slots(2);
    EXPECT_TRUE(slots.acquire());
    EXPECT_TRUE(slots.acquire());
    EXPECT_FALSE(slots.acquire());
    // The refused request took nothing, so the count stays at the limit instead of going past it.
    EXPECT_EQ(slots.open(), 2u);
    slots.release();
    EXPECT_TRUE(slots.acquire());
    // One slot was given back, so exactly one request succeeds before the limit applies again.
    EXPECT_FALSE(slots.acquire());
}

TEST(LatestSample, KeepsTheNewestSampleWithTheCountAndMissedSoFar) {
    LatestSample latest;
    // A count of 0 is how a reader tells that no sample has been stored yet.
    EXPECT_EQ(latest.snapshot().count, 0u);
    orvane::AllDataSample s;
    for (uint64_t i = 0; i < 5; ++i) {
        s.sequence = i;
        // Each sample reports its own gap, so the store has to add the gaps up; taking over the
        // latest value would give 4 here instead of 10.
        s.missed = static_cast<uint32_t>(i);
        latest.store(s);
    }
    const LatestSample::Snapshot snapshot = latest.snapshot();
    EXPECT_EQ(snapshot.sample.sequence, 4u);
    // Counts the calls to store, so it is one more than the last sequence number, which started at
    // 0.
    EXPECT_EQ(snapshot.count, 5u);
    EXPECT_EQ(snapshot.missed, 0u + 1 + 2 + 3 + 4);
}
