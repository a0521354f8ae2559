// orvane-sim: a simulated BNO055 for developing without hardware. It serves the chip on a
// pseudo-terminal (pass the printed path as the serial port) or, when built with umockdev and run
// under umockdev-wrapper, on a simulated /dev/i2c-N, until interrupted; with --daemon in the
// background, once it has printed where.
#include "internal/unique_fd.hpp"
#include "sim/chip.hpp"
#include "sim/field_profile.hpp"
#include "sim/uart_pty.hpp"
#include "sim/virtual_clock.hpp"
#ifdef ORVANE_SIM_I2C_DEV
#include "sim/i2c_dev.hpp"
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace orvane;
using Steady = std::chrono::steady_clock;

#ifndef ORVANE_SIM_I2C_DEV
// Why this build cannot serve /dev/i2c-N: the option left off, or umockdev not found.
#if ORVANE_UMOCKDEV_FOUND
#define ORVANE_NO_I2C_DEV                                                         \
    "this orvane-sim was built with -DORVANE_SIM_I2C_DEV=OFF; configure it with " \
    "-DORVANE_SIM_I2C_DEV=ON and rebuild"
#else
// A string literal rather than a variable, so that it joins with the literals beside it: in the
// --i2c line of the usage text and in the messages with which applyField and parse refuse the I2C
// options. It exists only in builds without ORVANE_SIM_I2C_DEV.
#define ORVANE_NO_I2C_DEV                                                                  \
    "this orvane-sim was built without umockdev, which serving /dev/i2c-N needs: install " \
    "umockdev, libumockdev-dev, libglib2.0-dev and pkg-config, then configure and build again"
#endif
#endif

// Adjacent literals that the compiler joins into one text; the part about --i2c depends on the
// build. parse prints it with fputs, not printf, so the percent signs in it need no doubling. The
// defaults it names, such as bus 1, are set in the option structs, so a change there needs one
// here too.
constexpr const char* kUsage =
    R"usage(usage: orvane-sim [options]

Serves a simulated BNO055 until interrupted (Ctrl-C or SIGTERM). SIGUSR2 makes the chip reset
itself at once, as after a brown-out.
By default on a pseudo-terminal: the first line printed is the serial port to use. To serve
in the background and use it from the same shell:
  port=$(orvane-sim --daemon --pidfile sim.pid)
  orvanectl --uart "$port" info
  kill "$(cat sim.pid)"

options:
  --motion turning|still      what the body does (default turning)
  --calibration none|full|progress:SECONDS|steps
                              calibration levels: stay 0, all 3 at once, or rise to 3 over
                              SECONDS (default none); after a reset, which clears them, they
                              rise again in the same way; steps: they rise as with progress,
                              one step each time orvane-sim gets SIGUSR1 (for a test that
                              drives them), and a reset clears them
  --boot-ms N                 silence after a reset, in ms (default 650, as the chip)
  --failure-rate P            each transaction fails with probability P (0..1)
  --corruption-rate P         reads come back garbled, as from a host whose I2C controller
                              mishandles clock stretching: with bit7 each byte read with
                              probability P, with the other patterns each read
  --corruption-pattern NAME   how (default bit7): bit7 (bit 7 of a byte flipped), repeat (a
                              byte arrives twice, the rest one late), shift (a byte lost, the
                              rest one early), ff-run (a run of 0xFF bytes), byte (one byte
                              replaced at random), pi (per garbled read: bit7 40 %, repeat,
                              shift and ff-run 20 % each); the shapes are the reported ones,
                              unconfirmed by the datasheet
  --overrun-rate P            serial line: each request is answered EE 07 (bus over-run) and
                              not carried out with probability P, as the chip does at speed
  --late-rate P               serial line: each answer comes --late-ms late with probability P
  --late-ms N                 how late, in ms (default 150: past a driver's 100 ms wait)
  --doubled-rate P            serial line: each answer is sent twice with probability P, the
                              copy arriving ahead of the next request's answer
  --field NAME                a board's mix of the faults above and below (pi-i2c, which
                              serves --i2c, or uart-115200; see "field profiles"); options
                              given as well change its rates
  --outage EVERY_S:DURATION_MS
                              the chip stops answering for DURATION_MS every EVERY_S seconds
  --self-test-fail PART,...   the power-on self-test fails for these parts after every reset
                              (ST_RESULT bits clear): acc, mag, gyro, mcu
  --system-error N            after every reset the chip reports a system error: SYS_STATUS 1
                              with SYS_ERR N (1..10), which no mode change clears
  --reset-every S             the chip resets itself every S seconds, as after a brown-out:
                              silent while it boots, then configuration mode, its defaults
                              and calibration cleared
  --seed N                    seed for the probabilistic faults (default 1); the serial line's
                              faults are drawn apart from the chip's, so adding one kind leaves
                              where the others strike unchanged
  --daemon                    serve in the background: print what is printed otherwise once
                              the chip is served, then return (status 0) while a process of
                              its own serves it, its messages discarded, until SIGTERM
  --pidfile FILE              write the serving process's id to FILE, removed when it stops
  --script EVENT@START[:DURATION],...
                              scripted motion on top of --motion, times in s or ms of sensing
                              (time spent outside configuration mode): shake (default 1 s;
                              ±20 m/s² along X and ±250 dps about X, 5 times a second),
                              rest (10 s; perfectly still), drop (a 300 ms fall, then 10 g for
                              50 ms), spin (1 s at 1200 dps about the vertical), e.g.
                              shake@2s,rest@4s:6s,drop@12s,spin@15s:1s
)usage"
#ifdef ORVANE_SIM_I2C_DEV
    R"usage(  --i2c [--bus N]             serve /dev/i2c-N (default 1) instead; run under umockdev-wrapper.
                              Prints the device path, then UMOCKDEV_DIR=<testbed>: run the
                              client under umockdev-wrapper with that variable set
  --address-busy              with --i2c: a kernel driver holds the chip's address, as the
                              kernel's own driver for it does where the device tree declares
                              the chip: I2C_SLAVE fails with EBUSY (I2C_SLAVE_FORCE still binds)
)usage"
#else
    "  --i2c [--bus N]             not in this build: " ORVANE_NO_I2C_DEV
    "\n"
#endif
    R"usage(  -h, --help                  this text

What the simulated chip does, as the datasheet says (facts our notes mark unconfirmed are
modelled as they say):
  - register pages 0 and 1 behind PAGE_ID, with the reset values of every register it models;
    CHIP_ID 0xA0 and the sensor IDs; a read-only unique ID (page 1, 0x50..0x5F)
  - operation modes that take 7 ms to leave configuration mode and 19 ms to enter it;
    configuration mode zeroes every output and holds the motion still
  - writes in configuration mode only, except OPR_MODE, PAGE_ID, INT_MSK, INT_EN and the
    resets in SYS_TRIGGER; other writes outside it are acknowledged and ignored
  - outputs in the units UNIT_SEL selects (m/s² or mg, dps or rps, degrees or radians, °C or
    °F, Windows or Android pitch) and in the axes of AXIS_MAP_CONFIG/AXIS_MAP_SIGN; a remap
    sending two axes to one is refused
  - SYS_STATUS, SYS_ERR (value or address out of range, a write to a read-only register),
    SYS_CLK_STATUS, ST_RESULT, and the self-test (SYS_TRIGGER bit 0, 400 ms)
  - a system reset (SYS_TRIGGER 0x20) that silences it for the boot time, then answers while
    initialising for 30 ms more (SYS_STATUS 3, then 2), and clears the calibration: CALIB_STAT
    0, the offset registers at their defaults
  - the interrupt engines (any-motion, slow/no-motion, high-g, gyroscope any-motion and
    high-rate) on the sensor samples, INT_STA (clear on read) and RST_INT (SYS_TRIGGER 0x40);
    the INT pin is not wired to anything here: poll INT_STA
  - the power modes (PWR_MODE): suspend holds every output; low-power mode runs only the
    accelerometer after the no-motion delay, until an any-motion wakes the rest (5 ms); a mode
    without the accelerometer reports SYS_ERR 7; in both, a write within 450 µs of the last
    is refused (i2c-dev: not acknowledged; serial: EE 03)
  - on the serial line, the chip's status answers (lengths over 128, zero-length reads and
    writes, addresses beyond 0x7F, read-only registers; a refused read leaves INT_STA
    alone); over i2c-dev, reads start at the register address of the latest write (0 after
    each reset), a read without one included
What it does not model: sensor noise, bias and real calibration (CALIB_STAT follows
--calibration; a sensor that reaches level 3 puts fixed offsets into its offset registers,
which otherwise are plain storage), the fusion's settling time and the magnetometer's slower
rate, the 2 µs write gap of normal power, the external crystal, the sensor configuration on
page 1 beyond the ranges and bandwidths the interrupt engines use, and the soft-iron matrix.
)usage";
#ifdef ORVANE_SIM_I2C_DEV
// The usage's "--bus (default 1)" and Options::bus: the library's default node.
static_assert(sim::kDefaultBusNumber == 1);
#endif

// Filled by parse and constant from then on. Only `chip` goes into the Chip constructor; main
// passes the rates on through setters afterwards, and drives the outages, the timed resets and the
// calibration steps from its own loop.
struct Options {
    sim::ChipOptions chip;
    double failureRate = 0;
    double corruptionRate = 0;
    sim::LineFaults line;  // its seed is the chip's
    sim::Corruption corruptionPattern = sim::Corruption::Bit7;
    double outageEvery = 0;   // seconds; 0: no outages
    // Given in milliseconds on the command line and divided by 1000 in parse, so that it compares
    // directly with the elapsed seconds in main's loop.
    double outageLength = 0;  // seconds
    double resetEvery = 0;    // seconds; 0: no spontaneous resets
    bool i2c = false;
    int bus = 1;
    bool addressBusy = false;
    bool daemon = false;
    // Empty means that no pid file is written, which is why parse refuses an empty name given
    // explicitly.
    std::string pidFile;
    bool calibrationSteps = false;  // CALIB_STAT rises a step at each SIGUSR1
    // Set by applyField and not owned here. parse needs it after the option loop, to name the
    // profile when it is combined with the wrong bus.
    const sim::FieldProfile* field = nullptr;
};

// Ends the process instead of throwing, so callers go on as if the value were good: applyField
// uses its pointer and parse its pattern without a further test. Status 2 sets a bad command line
// apart from the 1 of a failed start.
[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "orvane-sim: %s\n(see orvane-sim --help)\n", message.c_str());
    std::exit(2);
}

// Accepts the text only when strtod consumed it whole: `end == text` catches text without a
// number, and a character left at `end` catches "5x". The range is inclusive at both ends. It is
// tested as a negated "inside", because a NaN compares false with everything and would slip
// through a test for "outside".
double number(const std::string& option, const char* text, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high)) {
        usageError("bad value for " + option + ": " + text);
    }
    return value;
}

// "mag,gyro" as the ST_RESULT bits of those parts.
uint8_t selfTestParts(const std::string& option, const std::string& list) {
    // The names accepted on the command line; the message further down and the usage text list
    // them too, so a part added here belongs there as well.
    static constexpr std::pair<const char*, uint8_t> kParts[] = {
        {"acc", sim::kSelfTestAcc},
        {"mag", sim::kSelfTestMag},
        {"gyro", sim::kSelfTestGyr},
        {"mcu", sim::kSelfTestMcu},
    };
    uint8_t bits = 0;
    size_t start = 0;
    for (;;) {
        // Traced for "mag,gyro": the comma is at 3, so the part is list.substr(0, 3), "mag", and
        // start becomes 4. No further comma is found, and the length npos - 4 exceeds what is
        // left, so substr returns the rest, "gyro", and the loop returns both bits.
        const size_t comma = list.find(',', start);
        const std::string part = list.substr(start, comma - start);
        const auto* found = std::find_if(std::begin(kParts), std::end(kParts),
                                         [&part](const auto& p) { return part == p.first; });
        // An empty part matches no name, so an empty list, a doubled comma and a trailing one are
        // refused here too.
        if (found == std::end(kParts))
            usageError("bad value for " + option + ": " + part + " (acc, mag, gyro or mcu)");
        // Combined with OR, so naming a part twice changes nothing.
        bits |= found->second;
        if (comma == std::string::npos) return bits;
        start = comma + 1;
    }
}

// A field profile's rates as the options' defaults.
void applyField(Options& o, const std::string& name) {
    // This overwrites rates, pattern and line faults as a block, whatever they held before. That
    // is why parse calls it in a pass of its own ahead of the individual options.
    const sim::FieldProfile* p = sim::fieldProfileNamed(name);
    if (!p) usageError("unknown field profile: " + name);
    o.failureRate = p->failureRate;
    o.corruptionPattern = p->corruption;
    o.corruptionRate = p->corruptionRate;
    // The whole struct is taken, with how late an answer comes and the seed. main replaces the
    // seed with the chip's before the line gets it.
    o.line = p->line;
    o.resetEvery = p->resetEverySeconds;
    if (p->bus == sim::FieldBus::I2c) {
#ifdef ORVANE_SIM_I2C_DEV
        // The profile picks the bus by itself; the user need not add --i2c.
        o.i2c = true;
#else
        usageError("--field " + name + " serves /dev/i2c-N: " ORVANE_NO_I2C_DEV);
#endif
    }
    o.field = p;
}

Options parse(int argc, char** argv) {
    Options o;
    // The profile first, whatever its place, so that the options given beside it win.
    for (int i = 1; i + 1 < argc; ++i) {
        // The loop stops one short of argc because it reads argv[i + 1]. A --field in last place
        // is therefore passed over here and reported by value() in the second pass.
        if (std::string(argv[i]) == "--field") applyField(o, argv[i + 1]);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i past the value it returns, so the loop does not take the value for an option. It
        // must be called exactly once for an option with a value, and not at all for a flag.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs("\nfield profiles (--field NAME):\n", stdout);
            for (const sim::FieldProfile& p : sim::fieldProfiles())
                std::printf("  %s\n%s", p.name, sim::describe(p, 4).c_str());
            std::exit(0);
        } else if (arg == "--field") {
            (void)value();  // taken before the other options
        } else if (arg == "--motion") {
            const std::string m = value();
            if (m == "turning")
                o.chip.motion = sim::Motion::Turning;
            else if (m == "still")
                o.chip.motion = sim::Motion::Still;
            else
                usageError("unknown motion: " + m);
        } else if (arg == "--calibration") {
            const std::string c = value();
            // Assigned whatever the value is, so a later --calibration none or full cancels an
            // earlier steps.
            o.calibrationSteps = c == "steps";
            if (c == "none" || c == "steps") {
                // No time means that the levels do not rise by themselves. With steps they are
                // raised from main's loop instead, one SIGUSR1 at a time.
                o.chip.calibrationTime.reset();
            } else if (c == "full") {
                o.chip.calibrationTime = sim::Micros{0};
            } else if (c.rfind("progress:", 0) == 0) {
                // "progress:" is 9 characters long, so for "progress:30" number() sees "30". Going
                // through a duration of double seconds keeps fractions: 0.5 becomes 500000 µs.
                o.chip.calibrationTime = std::chrono::duration_cast<sim::Micros>(
                    std::chrono::duration<double>(number(arg, c.c_str() + 9, 0, 1e6)));
            } else {
                usageError("unknown calibration: " + c);
            }
        } else if (arg == "--boot-ms") {
            // The cast drops any fraction of a millisecond: 650.7 becomes 650.
            o.chip.bootTime =
                std::chrono::milliseconds(static_cast<long>(number(arg, value(), 0, 60000)));
        } else if (arg == "--failure-rate") {
            o.failureRate = number(arg, value(), 0, 1);
        } else if (arg == "--corruption-rate") {
            o.corruptionRate = number(arg, value(), 0, 1);
        } else if (arg == "--overrun-rate") {
            o.line.overRunRate = number(arg, value(), 0, 1);
        } else if (arg == "--late-rate") {
            o.line.lateRate = number(arg, value(), 0, 1);
        } else if (arg == "--late-ms") {
            o.line.lateBy =
                std::chrono::milliseconds(static_cast<long>(number(arg, value(), 0, 60000)));
        } else if (arg == "--doubled-rate") {
            o.line.doubledRate = number(arg, value(), 0, 1);
        } else if (arg == "--corruption-pattern") {
            const std::string name = value();
            const auto pattern = sim::corruptionNamed(name);
            if (!pattern) usageError("unknown corruption pattern: " + name);
            o.corruptionPattern = *pattern;
        } else if (arg == "--outage") {
            const std::string spec = value();
            const size_t colon = spec.find(':');
            if (colon == std::string::npos) usageError("--outage wants EVERY_S:DURATION_MS");
            // For "10:500" the colon is at 2: "10" gives an outage every 10 s, and "500" divided
            // by 1000 gives a length of 0.5 s. The lower bound of 0.01 keeps the period above
            // zero, which main needs as the divisor of fmod and as its sign that outages are on.
            o.outageEvery = number(arg, spec.substr(0, colon).c_str(), 0.01, 1e6);
            o.outageLength = number(arg, spec.substr(colon + 1).c_str(), 0, 1e9) / 1000.0;
        } else if (arg == "--script") {
            // MotionScript::parse reports a bad script by throwing; it is turned into the same
            // message and exit status as any other bad value.
            try {
                o.chip.script = sim::MotionScript::parse(value());
            } catch (const std::invalid_argument& e) {
                usageError(std::string("bad --script: ") + e.what());
            }
        } else if (arg == "--self-test-fail") {
            o.chip.failingSelfTests = selfTestParts(arg, value());
        } else if (arg == "--system-error") {
            // The cast drops a fraction, so 2.5 selects error 2; the range 1 to 10 fits a byte.
            o.chip.systemError = static_cast<uint8_t>(number(arg, value(), 1, 10));
        } else if (arg == "--reset-every") {
            o.resetEvery = number(arg, value(), 0.1, 1e6);
        } else if (arg == "--seed") {
            o.chip.seed = static_cast<uint64_t>(number(arg, value(), 0, 1e18));
        } else if (arg == "--daemon") {
            o.daemon = true;
        } else if (arg == "--pidfile") {
            o.pidFile = value();
            if (o.pidFile.empty()) usageError("--pidfile needs a file name");
        } else if (arg == "--i2c" || arg == "--bus" || arg == "--address-busy") {
#ifdef ORVANE_SIM_I2C_DEV
            if (arg == "--i2c")
                o.i2c = true;
            else if (arg == "--address-busy")
                o.addressBusy = true;
            else
                o.bus = static_cast<int>(number(arg, value(), 0, 255));
#else
            usageError(arg + " is not available: " ORVANE_NO_I2C_DEV);
#endif
        } else {
            usageError("unknown option: " + arg);
        }
    }
    // These checks wait until the loop is done because the options may come in any order and a
    // profile can set the same fields. Looking at the resulting rates instead of the option names
    // catches both sources.
    const bool lineFaults = o.line.overRunRate > 0 || o.line.lateRate > 0 || o.line.doubledRate > 0;
    if (o.addressBusy && !o.i2c) usageError("--address-busy needs --i2c");
    // Tested ahead of the line faults: a serial profile may bring line rates of its own, and the
    // user should hear about the profile rather than about rate options that were not typed.
    if (o.field && o.field->bus == sim::FieldBus::Serial && o.i2c)
        usageError(std::string("--field ") + o.field->name + " is for the serial line, not --i2c");
    if (o.i2c && lineFaults)
        usageError(
            "--overrun-rate, --late-rate and --doubled-rate are for the serial line, not --i2c");
    return o;
}

// --daemon, before anything else runs: the chip is served by a child in a session of its own (a
// terminal's Ctrl-C or hang-up does not reach it), whose standard output comes here through a
// pipe. This process prints what came (the port) once the child closed it, that is once the chip
// is served, and exits 0; when nothing came the child failed, and its status is the exit status.
// Returns in the child only.
void serveInBackground() {
    // main calls this after parse, so usage errors and --help are still handled in the foreground,
    // and before the signals are blocked, so Ctrl-C still ends the waiting parent. Forking before
    // the chip and its bus exist means that they are created in the child alone.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "orvane-sim: pipe: %s\n", std::strerror(errno));
        std::exit(1);
    }
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "orvane-sim: fork: %s\n", std::strerror(errno));
        std::exit(1);
    }
    if (child == 0) {
        // Each side gives up the pipe end it does not use. For the parent this is essential: while
        // it held the write end itself, its read would not reach end of file.
        readEnd.close();
        ::setsid();
        ::dup2(writeEnd.get(), STDOUT_FILENO);  // the copy is not close-on-exec
        // Back in main as the serving process. The child's standard output is now the pipe, so the
        // ordinary printing of the port reaches the parent without main knowing about it.
        return;
    }
    writeEnd.close();
    std::string ready;
    char buffer[512];
    // Reads to end of file rather than to the first newline, since the I2C case prints two lines.
    // A read interrupted by a signal is repeated; another error ends the loop like end of file,
    // with what has arrived so far.
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0)
            ready.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    // Text on the pipe means that main got past its setup, because it prints only after that. The
    // child is then left running and not waited for.
    if (!ready.empty()) {
        std::fputs(ready.c_str(), stdout);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    // The pipe closed without any text, so the child ended during setup; it has written its reason
    // to stderr, which it shares with this process. Its exit status is passed on, and death by a
    // signal becomes 1.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// In the background once the chip is served: none of the caller's terminal or pipes stays
// open, and closing the pipe tells the waiting parent that the port is ready.
void detachFromCaller() {
    // Replacing standard output drops the pipe's write end, which is the end of file the parent
    // waits for in serveInBackground. main has to flush the port before calling this, or the
    // buffered text would go to /dev/null. Messages printed to stderr later are discarded the same
    // way.
    const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null.valid()) return;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ::dup2(null.get(), fd);
}

// The serving process's id in a file, from when the chip is served until serving ends.
class PidFile {
  public:
    // Throws when the id could not be written in full, which main reports as a failed start. With
    // --daemon this runs in the child, so getpid() gives the id of the process that serves, not of
    // the one the shell started.
    explicit PidFile(std::string path) : path_(std::move(path)) {
        std::FILE* file = std::fopen(path_.c_str(), "w");
        int error = file ? 0 : errno;
        if (file && std::fprintf(file, "%ld\n", static_cast<long>(::getpid())) < 0) error = errno;
        // Buffered text may reach the disk only at fclose, so its result counts too. It is called
        // even after a failed fprintf, to release the file, but the first error is the one kept.
        if (file && std::fclose(file) != 0 && error == 0) error = errno;
        if (error != 0) {
            // A constructor that throws gets no destructor call, so a partly written file has to
            // be removed here.
            std::remove(path_.c_str());
            throw std::runtime_error("cannot write the pid file " + path_ + ": " +
                                     std::strerror(error));
        }
    }
    ~PidFile() { std::remove(path_.c_str()); }
    // A copy would remove the file when it is destroyed, while the chip is still being served.
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

  private:
    std::string path_;
};

// The CALIB_STAT values a chip calibrating itself passes through, in order, from 0.
std::vector<uint8_t> calibrationSteps() {
    std::vector<uint8_t> steps;
    // The sequence is found by sampling: calibrationLevels is asked for 3001 moments of a made-up
    // 3000 µs calibration, and a value is kept when it differs from the one before. The list so
    // follows the same rule as --calibration progress, without a second table to maintain.
    constexpr int kFine = 3000;
    for (int i = 0; i <= kFine; ++i) {
        const uint8_t value = sim::calibrationLevels(sim::Micros(i), sim::Micros(kFine));
        if (steps.empty() || steps.back() != value) steps.push_back(value);
    }
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // Only the child returns from this call; everything below runs in the serving process.
    if (options.daemon) serveInBackground();

    // Signals are taken synchronously by the main loop, before any thread exists to inherit
    // another mask.
    sigset_t takenSignals;
    // sigtimedwait in the loop below can take these only while they are blocked. Threads started
    // later inherit the mask, so a signal stays pending for the process until the loop collects
    // it, and no thread is killed by it.
    sigemptyset(&takenSignals);
    sigaddset(&takenSignals, SIGINT);
    sigaddset(&takenSignals, SIGTERM);
    sigaddset(&takenSignals, SIGHUP);
    sigaddset(&takenSignals, SIGUSR1);  // not a stop: a calibration step
    sigaddset(&takenSignals, SIGUSR2);  // not a stop: a reset
    pthread_sigmask(SIG_BLOCK, &takenSignals, nullptr);

    // The order of declaration matters: the chip refers to the clock and the bus object to the
    // chip, and destruction runs backwards, so whatever serves the chip is gone before the chip
    // itself.
    sim::SystemClock clock;
    sim::Chip chip(clock, options.chip);
    chip.setFailureRate(options.failureRate);
    chip.setCorruption(options.corruptionPattern, options.corruptionRate);

    // Exactly one of the two bus objects is created below, depending on --i2c.
    std::unique_ptr<sim::UartPty> pty;
#ifdef ORVANE_SIM_I2C_DEV
    std::unique_ptr<sim::I2cDevBus> i2c;
#endif
    // Declared after the bus objects, so the file is removed before the port goes away.
    std::optional<PidFile> pidFile;
    std::string served;  // what the caller needs to reach the chip, one item a line
    try {
#ifdef ORVANE_SIM_I2C_DEV
        if (options.i2c) {
            i2c = std::make_unique<sim::I2cDevBus>(chip, options.bus);
            i2c->setAddressBusy(options.addressBusy);
            served = i2c->devicePath() + "\nUMOCKDEV_DIR=" + i2c->testbedRoot() + "\n";
        } else
#endif
        {
            pty = std::make_unique<sim::UartPty>(chip);
            sim::LineFaults line = options.line;
            // One --seed governs both the chip's faults and the line's. It is copied only now
            // because --seed may stand anywhere on the command line.
            line.seed = options.chip.seed;
            pty->setLineFaults(line);
            served = pty->portPath() + "\n";
        }
        // Written before the port is printed, so a script that has read the port can rely on the
        // pid file being there.
        if (!options.pidFile.empty()) pidFile.emplace(options.pidFile);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-sim: %s\n", e.what());
        // With --daemon nothing has been printed at this point, so the waiting parent finds the
        // pipe empty and exits with this 1.
        return 1;
    }
    std::fputs(served.c_str(), stdout);
    std::fflush(stdout);
    if (options.daemon) detachFromCaller();

    const auto start = Steady::now();
    // Remembers the last state, so that setAbsent is called and the message printed only when an
    // outage begins or ends, not on every tick.
    bool inOutage = false;
    const std::vector<uint8_t> steps = calibrationSteps();
    // Index of the level last set. steps[0] is the starting value, hence the increment before use;
    // signals beyond the last step are ignored.
    size_t step = 0;
    double nextReset = options.resetEvery;
    for (;;) {
        const timespec tick{0, 50 * 1000 * 1000};
        // Returns a signal number at once, or -1 after 50 ms without one. The tick is thus also
        // the resolution of the timed resets and outages below, which may start that much late.
        const int signal = sigtimedwait(&takenSignals, nullptr, &tick);
        if (signal == SIGUSR1) {
            if (options.calibrationSteps && step + 1 < steps.size())
                chip.setCalibrationStatus(steps[++step]);
        } else if (signal == SIGUSR2) {
            chip.resetNow();
            std::fprintf(stderr, "orvane-sim: chip reset itself\n");
        } else if (signal > 0) {
            // SIGINT, SIGTERM and SIGHUP end up here. Leaving the loop, rather than exiting, lets
            // the destructors remove the pid file and close the bus.
            break;
        }
        chip.advance();  // the interrupt engines keep up without bus traffic
        const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
        if (options.resetEvery > 0 && elapsed >= nextReset) {
            chip.resetNow();
            // Advances from the planned time, not from now, so lateness does not add up: with 60
            // s, a reset noticed at 60.03 is followed by one due at 120, not 120.03.
            nextReset += options.resetEvery;
            std::fprintf(stderr, "orvane-sim: chip reset itself\n");
        }
        if (options.outageEvery > 0) {
            // With 10:500, second 3.2 is still in the first period and the chip answers; 10.2 has
            // phase 0.2, below 0.5, so it is silent; at 10.6 it is back. The test against
            // outageEvery keeps the first period free, so a client can connect. A length of a full
            // period or more leaves the chip silent from then on.
            const double phase = std::fmod(elapsed, options.outageEvery);
            const bool out = elapsed >= options.outageEvery && phase < options.outageLength;
            if (out != inOutage) {
                chip.setAbsent(out);
                inOutage = out;
                std::fprintf(stderr, "orvane-sim: chip %s\n", out ? "silent" : "back");
            }
        }
    }
    return 0;
}
