// The simulated /dev/i2c-1 against an independent client: i2c-tools, run as child processes,
// must see exactly the bytes the chip model holds, and the model must see what they sent.
// Kernel-side rules i2c-tools cannot reach are checked with direct system calls.
#include "internal/unique_fd.hpp"
#include "sim/chip.hpp"
#include "sim/i2c_dev.hpp"
#include "tests/support/corruption_shapes.hpp"
#include "tests/support/umockdev.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

using namespace orvane;
using namespace orvane::sim;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// Real time, since child processes run in it, plus a way to step past the chip's mode-switch
// delays without sleeping.
class SteadyClock final : public detail::Clock {
  public:
    Micros now() override {
        return std::chrono::duration_cast<Micros>(
                   std::chrono::steady_clock::now().time_since_epoch()) +
               Micros(skipped_.load());
    }
    void sleepFor(Micros d) override {
        if (d.count() > 0) std::this_thread::sleep_for(d);
    }
    void skip(Micros d) { skipped_ += d.count(); }

  private:
    std::atomic<Micros::rep> skipped_{0};
};

std::optional<std::string> findProgram(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";  // i2c-tools live in sbin, often off a user's PATH
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

struct ToolRun {
    int status = -1;  // raw wait status
    std::string out;
    std::string err;

    bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool failed() const { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }
};

std::ostream& operator<<(std::ostream& os, const ToolRun& r) {
    return os << "status " << r.status << ", stdout '" << r.out << "', stderr '" << r.err << "'";
}

// Runs `argv` under umockdev-wrapper with UMOCKDEV_DIR naming the bus's testbed.
ToolRun runUnderWrapper(const std::string& wrapper, const std::string& testbedRoot,
                        std::vector<std::string> argv) {
    argv.insert(argv.begin(), wrapper);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0) env.emplace_back(*e);
    }
    env.push_back("UMOCKDEV_DIR=" + testbedRoot);
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> p;
        for (std::string& s : strings)
            p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    std::vector<char*> argp = pointers(argv);
    std::vector<char*> envp = pointers(env);

    ToolRun run;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return run;
    UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, wrapper.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    outWrite.close();
    errWrite.close();
    if (spawned != 0) return run;

    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[512];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

std::vector<uint8_t> parseHexBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    for (std::string token; in >> token;) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return bytes;
}

std::vector<I2cCall> callsOf(const std::vector<I2cCall>& calls, unsigned long request) {
    std::vector<I2cCall> out;
    for (const I2cCall& c : calls) {
        if (c.kind == CallKind::Ioctl && c.request == request) out.push_back(c);
    }
    return out;
}

class SimulatedBus : public test::UmockdevTest {
  protected:
    explicit SimulatedBus(Motion motion = Motion::Turning) : chip{clock, withMotion(motion)} {}
    explicit SimulatedBus(const ChipOptions& options) : chip{clock, options} {}

    static ChipOptions withMotion(Motion motion) {
        ChipOptions options;
        options.motion = motion;
        return options;
    }

    void SetUp() override {
        UmockdevTest::SetUp();
        if (IsSkipped()) return;
        bus.emplace(chip);
    }

    SteadyClock clock;
    Chip chip{clock};
    std::optional<I2cDevBus> bus;
};

// The cells of the address grid i2cdetect prints or the register grid i2cdump prints, keyed by
// address: rows "70: -- -- 28 ..." with 16 three-character columns after the row label.
std::map<unsigned, std::string> gridCells(const std::string& text) {
    auto hexDigit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::map<unsigned, std::string> cells;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || line[2] != ':' || !hexDigit(line[0]) || !hexDigit(line[1])) {
            continue;
        }
        const unsigned row = static_cast<unsigned>(std::stoul(line.substr(0, 2), nullptr, 16));
        for (unsigned column = 0; column < 16; ++column) {
            const size_t at = 4 + 3 * column;
            if (at + 2 > line.size()) break;
            cells[row + column] = line.substr(at, 2);
        }
    }
    return cells;
}

// A cell holding an address or a register value rather than "--", "XX" or "UU".
bool isHexByte(const std::string& cell) {
    return cell.size() == 2 && std::isxdigit(static_cast<unsigned char>(cell[0])) &&
           std::isxdigit(static_cast<unsigned char>(cell[1]));
}

// Little-endian 16-bit register word at `offset` of a register block.
int16_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<int16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

// Three consecutive words from `offset`, each divided by `lsbPerUnit`.
std::array<double, 3> vectorAt(const std::vector<uint8_t>& bytes, size_t offset,
                               double lsbPerUnit) {
    return {wordAt(bytes, offset) / lsbPerUnit, wordAt(bytes, offset + 2) / lsbPerUnit,
            wordAt(bytes, offset + 4) / lsbPerUnit};
}

// Offsets into the 45-byte output block read from ACC_DATA_X_LSB (0x08).
constexpr size_t kAccAt = 0, kMagAt = 6, kGyrAt = 12, kEulAt = 18, kQuaAt = 24, kLiaAt = 32,
                 kGrvAt = 38, kTempAt = 44;

class I2cTools : public SimulatedBus {
  protected:
    explicit I2cTools(Motion motion = Motion::Turning) : SimulatedBus(motion) {}
    explicit I2cTools(const ChipOptions& options) : SimulatedBus(options) {}

    void SetUp() override {
        SimulatedBus::SetUp();
        if (IsSkipped()) return;
        wrapper = findProgram("umockdev-wrapper");
        i2cget = findProgram("i2cget");
        i2cset = findProgram("i2cset");
        i2ctransfer = findProgram("i2ctransfer");
        i2cdetect = findProgram("i2cdetect");
        i2cdump = findProgram("i2cdump");
        if (!wrapper) GTEST_SKIP() << "umockdev-wrapper not found";
        if (!i2cget || !i2cset || !i2ctransfer || !i2cdetect || !i2cdump) {
            GTEST_SKIP() << "i2c-tools (i2cget, i2cset, i2ctransfer, i2cdetect, i2cdump) not "
                            "installed";
        }
    }

    ToolRun tool(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        return runUnderWrapper(*wrapper, bus->testbedRoot(), std::move(args));
    }

    // Writes one register with i2cset (SMBus write byte data).
    void setRegister(uint8_t reg, uint8_t value) {
        char text[2][8];
        std::snprintf(text[0], sizeof text[0], "0x%02x", reg);
        std::snprintf(text[1], sizeof text[1], "0x%02x", value);
        const ToolRun run = tool(*i2cset, {"-y", "1", "0x28", text[0], text[1]});
        ASSERT_TRUE(run.succeeded()) << run;
    }

    // Writes OPR_MODE and steps the clock past the switch.
    void switchMode(OpMode mode) {
        setRegister(reg::OPR_MODE, static_cast<uint8_t>(mode));
        const ChipOptions timing;
        clock.skip(mode == OpMode::Config ? timing.toConfigTime : timing.fromConfigTime);
        ASSERT_EQ(chip.effectiveMode(), mode);
    }

    // The 45 output bytes from ACC_DATA_X_LSB on, in one combined transfer.
    std::vector<uint8_t> outputBurst() {
        const ToolRun run = tool(*i2ctransfer, {"-y", "1", "w1@0x28", "0x08", "r45"});
        EXPECT_TRUE(run.succeeded()) << run;
        std::vector<uint8_t> bytes = parseHexBytes(run.out);
        EXPECT_EQ(bytes.size(), 45u) << run;
        bytes.resize(45);
        return bytes;
    }

    std::optional<std::string> wrapper, i2cget, i2cset, i2ctransfer, i2cdetect, i2cdump;
};

TEST_F(I2cTools, I2cgetPrintsWhatTheChipHoldsInEveryReadMode) {
    struct Case {
        std::vector<std::string> args;
        std::string printed;
        size_t count;  // registers read, from CHIP_ID on
    };
    // CHIP_ID and the three sensor IDs after it: 0xA0, 0xFB, 0x32, 0x0F.
    const Case cases[] = {
        {{"0x00"}, "0xa0\n", 1},                          // byte data
        {{"0x00", "w"}, "0xfba0\n", 2},                   // word data, low byte first
        {{"0x00", "c"}, "0xa0\n", 1},                     // set the pointer, then read a byte
        {{"0x00", "i", "4"}, "0xa0 0xfb 0x32 0x0f\n", 4}  // I2C block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        chip.clearTransactions();
        std::vector<std::string> args{"-y", "1", "0x28"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = tool(*i2cget, args);
        ASSERT_TRUE(run.succeeded()) << run;
        EXPECT_EQ(run.out, c.printed);

        const std::vector<Transaction> seen = chip.transactions();
        ASSERT_FALSE(seen.empty());
        const Transaction& last = seen.back();
        EXPECT_EQ(last.op, Op::Read);
        EXPECT_EQ(last.reg, reg::CHIP_ID);
        std::vector<uint8_t> held;
        for (size_t i = 0; i < c.count; ++i)
            held.push_back(chip.peek(0, static_cast<uint8_t>(i)));
        EXPECT_EQ(last.bytes, held);
    }
}

TEST_F(I2cTools, I2csetWritesLandInTheRegisters) {
    struct Case {
        std::vector<std::string> args;
        uint8_t reg;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {{"0x3b", "0x01"}, reg::UNIT_SEL, {0x01}},                          // byte data
        {{"0x55", "0x1234", "w"}, reg::ACC_OFFSET_X_LSB, {0x34, 0x12}},     // word data
        {{"0x57", "0x01", "0x02", "0x03", "i"}, 0x57, {0x01, 0x02, 0x03}},  // I2C block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        chip.clearTransactions();
        std::vector<std::string> args{"-y", "1", "0x28"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = tool(*i2cset, args);
        ASSERT_TRUE(run.succeeded()) << run;

        for (size_t i = 0; i < c.bytes.size(); ++i) {
            EXPECT_EQ(chip.peek(0, static_cast<uint8_t>(c.reg + i)), c.bytes[i]) << "at " << i;
        }
        const std::vector<Transaction> seen = chip.transactions();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].op, Op::Write);
        EXPECT_EQ(seen[0].reg, c.reg);
        EXPECT_EQ(seen[0].bytes, c.bytes);
        EXPECT_EQ(seen[0].outcome, Outcome::Ok);
    }
}

TEST_F(I2cTools, I2ctransferReadsTheOffsetBlockInOneCombinedTransfer) {
    for (uint8_t i = 0; i < 22; ++i) {
        chip.poke(0, static_cast<uint8_t>(reg::ACC_OFFSET_X_LSB + i),
                  static_cast<uint8_t>(7 * i + 1));
    }
    bus->clearCalls();
    const ToolRun run = tool(*i2ctransfer, {"-y", "1", "w1@0x28", "0x55", "r22"});
    ASSERT_TRUE(run.succeeded()) << run;

    const std::array<uint8_t, 22> held = chip.offsets();
    EXPECT_THAT(parseHexBytes(run.out), ElementsAreArray(held));
    const std::vector<I2cCall> transfers = callsOf(bus->calls(), I2C_RDWR);
    ASSERT_EQ(transfers.size(), 1u);
    const I2cCall& t = transfers[0];
    EXPECT_EQ(t.result, 2);
    ASSERT_EQ(t.messages.size(), 2u) << t;
    EXPECT_EQ(t.messages[0].flags, 0);
    EXPECT_THAT(t.messages[0].bytes, ElementsAre(reg::ACC_OFFSET_X_LSB));
    EXPECT_EQ(t.messages[1].flags, I2C_M_RD);
    EXPECT_THAT(t.messages[1].bytes, ElementsAreArray(held));
}

TEST_F(I2cTools, AConfigRegisterWriteInAnOperatingModeIsAcknowledgedButIgnored) {
    ToolRun run = tool(*i2cset, {"-y", "1", "0x28", "0x3d", "0x0c"});  // OPR_MODE = NDOF
    ASSERT_TRUE(run.succeeded()) << run;
    clock.skip(ChipOptions{}.fromConfigTime);
    ASSERT_EQ(chip.effectiveMode(), OpMode::NDOF);

    chip.clearTransactions();
    run = tool(*i2cset, {"-y", "1", "0x28", "0x55", "0x11"});
    EXPECT_TRUE(run.succeeded()) << run;  // acknowledged, as the chip does
    EXPECT_EQ(chip.peek(0, reg::ACC_OFFSET_X_LSB), 0x00);
    const std::vector<Transaction> seen = chip.transactions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reg, reg::ACC_OFFSET_X_LSB);
    EXPECT_THAT(seen[0].bytes, ElementsAre(0x11));
    EXPECT_EQ(seen[0].outcome, Outcome::Ignored);
}

TEST_F(I2cTools, ConfigurationModeReadsZeroOutputsAndASensingModeBringsThemBack) {
    const std::vector<uint8_t> zeros(45, 0);
    EXPECT_EQ(outputBurst(), zeros);  // powered up in configuration mode

    switchMode(OpMode::NDOF);
    EXPECT_NEAR(wordAt(outputBurst(), kAccAt + 4), 981, 30);  // gravity along z, in 0.01 m/s²

    switchMode(OpMode::Config);
    EXPECT_EQ(outputBurst(), zeros);
}

TEST_F(I2cTools, AnAddressWithoutAChipIsNotAcknowledged) {
    bus->clearCalls();
    const ToolRun run = tool(*i2cget, {"-y", "1", "0x29", "0x00"});
    EXPECT_TRUE(run.failed()) << run;
    EXPECT_THAT(run.out, IsEmpty());

    const std::vector<I2cCall> smbus = callsOf(bus->calls(), I2C_SMBUS);
    ASSERT_EQ(smbus.size(), 1u);
    EXPECT_EQ(smbus[0].address, 0x29);
    EXPECT_EQ(smbus[0].error, EREMOTEIO);
    EXPECT_THAT(chip.transactions(), IsEmpty());
}

TEST_F(I2cTools, AnAbsentChipFailsAsANack) {
    chip.setAbsent(true);
    bus->clearCalls();
    const ToolRun run = tool(*i2cget, {"-y", "1", "0x28", "0x00"});
    EXPECT_TRUE(run.failed()) << run;
    EXPECT_THAT(run.out, IsEmpty());

    const std::vector<I2cCall> smbus = callsOf(bus->calls(), I2C_SMBUS);
    ASSERT_EQ(smbus.size(), 1u);
    EXPECT_EQ(smbus[0].error, EREMOTEIO);
    const std::vector<Transaction> seen = chip.transactions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].outcome, Outcome::NoAnswer);
}

// A kernel driver bound to the chip's address: i2c-dev refuses to bind it with I2C_SLAVE, so
// i2cget refuses too, and only its -f (I2C_SLAVE_FORCE) reaches the chip.
TEST_F(I2cTools, AnAddressAKernelDriverHoldsIsBusyUnlessForced) {
    bus->setAddressBusy(true);
    bus->clearCalls();
    const ToolRun refused = tool(*i2cget, {"-y", "1", "0x28", "0x00"});
    EXPECT_TRUE(refused.failed()) << refused;
    EXPECT_THAT(refused.err, testing::HasSubstr("Device or resource busy")) << refused;
    const std::vector<I2cCall> binds = callsOf(bus->calls(), I2C_SLAVE);
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(describe(binds[0]), "ioctl I2C_SLAVE 0x28 @- -> EBUSY");
    EXPECT_THAT(chip.transactions(), IsEmpty());

    const ToolRun forced = tool(*i2cget, {"-f", "-y", "1", "0x28", "0x00"});
    EXPECT_TRUE(forced.succeeded()) << forced;
    EXPECT_EQ(forced.out, "0xa0\n");

    // Another address is not held; nothing answers there.
    const ToolRun other = tool(*i2cget, {"-y", "1", "0x29", "0x00"});
    EXPECT_TRUE(other.failed()) << other;
    EXPECT_THAT(other.err, testing::Not(testing::HasSubstr("busy"))) << other;

    bus->setAddressBusy(false);
    const ToolRun released = tool(*i2cget, {"-y", "1", "0x28", "0x00"});
    EXPECT_TRUE(released.succeeded()) << released;
    EXPECT_EQ(released.out, "0xa0\n");
}

TEST_F(I2cTools, I2cdetectFindsTheChipAndNothingElse) {
    struct Case {
        const char* mode;
        uint16_t probeFlags;  // the one message of each probe
        uint16_t probeLen;
    };
    const Case cases[] = {
        {"-r", I2C_M_RD, 1},  // SMBus receive byte
        {"-q", 0, 0},         // SMBus quick write
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        bus->clearCalls();
        const ToolRun run = tool(*i2cdetect, {"-y", c.mode, "1"});
        ASSERT_TRUE(run.succeeded()) << run;

        const std::map<unsigned, std::string> cells = gridCells(run.out);
        std::vector<unsigned> found;
        for (const auto& [address, cell] : cells) {
            if (isHexByte(cell)) found.push_back(address);
        }
        EXPECT_THAT(found, ElementsAre(0x28u)) << run.out;
        EXPECT_EQ(cells.at(0x28), "28");
        EXPECT_EQ(cells.at(0x08), "--");
        EXPECT_EQ(cells.at(0x77), "--");

        const std::vector<I2cCall> probes = callsOf(bus->calls(), I2C_SMBUS);
        EXPECT_EQ(probes.size(), 0x77u - 0x08u + 1);  // every address i2cdetect scans
        for (const I2cCall& p : probes) {
            ASSERT_EQ(p.messages.size(), 1u) << p;
            EXPECT_EQ(p.messages[0].flags, c.probeFlags) << p;
            EXPECT_EQ(p.messages[0].len, c.probeLen) << p;
            EXPECT_EQ(p.error, p.address == 0x28 ? 0 : EREMOTEIO) << p;
        }
    }
}

// SMBus receive byte (i2cget without a register) reads at the register address of the latest
// write, 0 by default; a read never moves it on. The address belongs to the chip: every i2cget
// runs in its own process with its own open file, yet each reads where the last write pointed.
TEST_F(I2cTools, AReceiveByteReadsAtTheRegisterOfTheLatestWrite) {
    auto receiveByte = [&] {
        const ToolRun run = tool(*i2cget, {"-y", "1", "0x28"});
        EXPECT_TRUE(run.succeeded()) << run;
        return run.out;
    };
    auto pointTo = [&](const char* reg) {
        const ToolRun run = tool(*i2ctransfer, {"-y", "1", "w1@0x28", reg});
        ASSERT_TRUE(run.succeeded()) << run;
    };

    // 0 after power-on: CHIP_ID, read after read.
    EXPECT_EQ(receiveByte(), "0xa0\n");
    EXPECT_EQ(receiveByte(), "0xa0\n");

    pointTo("0x41");
    EXPECT_EQ(receiveByte(), "0x24\n");  // AXIS_MAP_CONFIG's reset value
    chip.poke(0, reg::AXIS_MAP_SIGN, 0x05);
    EXPECT_EQ(receiveByte(), "0x24\n");  // still AXIS_MAP_CONFIG, not the register after it

    // A register write points at its first register, whatever it wrote after it.
    chip.poke(0, reg::ACC_OFFSET_X_LSB + 2, 0x5a);
    const ToolRun run = tool(*i2ctransfer, {"-y", "1", "w3@0x28", "0x55", "0x11", "0x22"});
    ASSERT_TRUE(run.succeeded()) << run;
    EXPECT_EQ(receiveByte(), "0x11\n");
    // A read with its own register address (i2cget byte data) points the chip there too.
    const ToolRun byteData = tool(*i2cget, {"-y", "1", "0x28", "0x56"});
    ASSERT_TRUE(byteData.succeeded()) << byteData;
    EXPECT_EQ(receiveByte(), "0x22\n");

    // A system reset written over the bus puts the address back to 0.
    const unsigned resets = chip.resets();
    setRegister(reg::SYS_TRIGGER, 0x20);
    ASSERT_EQ(chip.resets(), resets + 1);
    clock.skip(ChipOptions{}.bootTime);
    EXPECT_EQ(receiveByte(), "0xa0\n");
}

// A system reset clears the calibration: CALIB_STAT reads 0 and the offset registers hold their
// defaults again, the chip's own offsets included.
TEST_F(I2cTools, AResetClearsTheCalibrationStatusAndTheOffsets) {
    auto calibStat = [&] {
        const ToolRun run = tool(*i2cget, {"-y", "1", "0x28", "0x35"});
        EXPECT_TRUE(run.succeeded()) << run;
        return run.out;
    };
    auto offsets = [&] {
        const ToolRun run = tool(*i2ctransfer, {"-y", "1", "w1@0x28", "0x55", "r22"});
        EXPECT_TRUE(run.succeeded()) << run;
        return parseHexBytes(run.out);
    };
    chip.setCalibrationStatus(0xFF);
    EXPECT_EQ(calibStat(), "0xff\n");
    const std::vector<uint8_t> calibrated = offsets();
    ASSERT_EQ(calibrated.size(), 22u);
    EXPECT_NE(calibrated, std::vector<uint8_t>(22, 0));

    setRegister(reg::SYS_TRIGGER, 0x20);
    clock.skip(ChipOptions{}.bootTime);
    EXPECT_EQ(calibStat(), "0x00\n");
    EXPECT_EQ(offsets(), std::vector<uint8_t>(22, 0));
}

TEST_F(I2cTools, I2cdumpPrintsTheRegisterPage) {
    struct Case {
        const char* mode;
        size_t readLen;  // registers per read, each with its own register address
    };
    const Case cases[] = {
        {"b", 1},   // one byte-data read per register
        {"i", 32},  // I2C block reads
    };
    chip.poke(0, reg::ACC_OFFSET_X_LSB, 0x5a);  // something the reset defaults do not hold
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        chip.clearTransactions();
        const ToolRun run = tool(*i2cdump, {"-y", "1", "0x28", c.mode});
        ASSERT_TRUE(run.succeeded()) << run;

        const std::map<unsigned, std::string> cells = gridCells(run.out);
        ASSERT_EQ(cells.size(), 256u) << run.out;
        auto at = [&](unsigned r) { return std::stoul(cells.at(r), nullptr, 16); };
        // CHIP_ID, the accelerometer's, magnetometer's and gyroscope's IDs, PAGE_ID 0.
        EXPECT_EQ(at(0x00), 0xa0u);
        EXPECT_EQ(at(0x01), 0xfbu);
        EXPECT_EQ(at(0x02), 0x32u);
        EXPECT_EQ(at(0x03), 0x0fu);
        EXPECT_EQ(at(0x07), 0x00u);
        EXPECT_EQ(at(0x3b), 0x80u);  // UNIT_SEL
        EXPECT_EQ(at(0x3d), 0x00u);  // OPR_MODE: configuration
        EXPECT_EQ(at(0x41), 0x24u);  // AXIS_MAP_CONFIG
        EXPECT_EQ(at(0x55), 0x5au);
        // SYS_STATUS and SYS_ERR change as the dump goes on to read beyond the register map.
        constexpr unsigned kSysStatus = 0x39, kSysErr = 0x3a;
        for (unsigned r = 0; r < 0x80; ++r) {
            if (r == kSysStatus || r == kSysErr) continue;
            EXPECT_EQ(at(r), chip.peek(0, static_cast<uint8_t>(r))) << "register " << r;
        }
        EXPECT_EQ(chip.peek(0, kSysStatus), 1u);  // system error...
        EXPECT_EQ(chip.peek(0, kSysErr), 5u);     // ...a register address out of range
        for (unsigned r = 0x80; r < 0x100; ++r) {
            EXPECT_EQ(at(r), 0u) << "beyond the register map at " << r;
        }

        // The reads cover the page from 0 to its end.
        const std::vector<Transaction> seen = chip.transactions();
        ASSERT_EQ(seen.size(), 256 / c.readLen);
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].op, Op::Read);
            EXPECT_EQ(seen[i].reg, i * c.readLen);
            EXPECT_EQ(seen[i].bytes.size(), c.readLen);
        }
    }
}

// In receive-byte mode i2cdump points the chip at 0 once, then reads byte after byte without
// another address: on this chip every one of those reads starts at register 0 again.
TEST_F(I2cTools, I2cdumpInReceiveByteModeReadsRegister0InEveryCell) {
    chip.clearTransactions();
    const ToolRun run = tool(*i2cdump, {"-y", "1", "0x28", "c"});
    ASSERT_TRUE(run.succeeded()) << run;

    const std::map<unsigned, std::string> cells = gridCells(run.out);
    ASSERT_EQ(cells.size(), 256u) << run.out;
    for (const auto& [r, text] : cells)
        EXPECT_EQ(std::stoul(text, nullptr, 16), kChipId) << "cell " << r;
    const std::vector<Transaction> seen = chip.transactions();
    ASSERT_EQ(seen.size(), 257u);
    EXPECT_EQ(seen[0].op, Op::Write);
    EXPECT_EQ(seen[0].reg, 0x00);
    EXPECT_THAT(seen[0].bytes, IsEmpty());
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].op, Op::Read);
        EXPECT_EQ(seen[i].reg, 0x00);
        EXPECT_THAT(seen[i].bytes, ElementsAre(kChipId));
    }
    EXPECT_EQ(chip.peek(0, 0x3a), 0u) << "SYS_ERR: nothing was read beyond the register map";
}

// The 45-byte burst decoded with the datasheet's scaling, independently of the driver: the
// simulated body's quantities must come out with their physical sizes.
TEST_F(I2cTools, TheOutputBurstDecodesWithTheDatasheetScaling) {
    switchMode(OpMode::NDOF);
    const std::vector<uint8_t> b = outputBurst();

    auto norm = [](const auto& v) {
        double sum = 0;
        for (double x : v)
            sum += x * x;
        return std::sqrt(sum);
    };
    const std::array<double, 3> acc = vectorAt(b, kAccAt, 100.0);  // m/s²
    const std::array<double, 3> lia = vectorAt(b, kLiaAt, 100.0);
    const std::array<double, 3> grv = vectorAt(b, kGrvAt, 100.0);
    EXPECT_NEAR(norm(acc), 9.81, 0.3);  // gravity plus a small vibration
    EXPECT_NEAR(norm(grv), 9.81, 0.05);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(acc[i], grv[i] + lia[i], 0.011) << "axis " << i;
    }
    EXPECT_NEAR(norm(vectorAt(b, kMagAt, 16.0)), std::hypot(20.0, 40.0), 0.5);  // µT
    const std::array<double, 4> q = {wordAt(b, kQuaAt) / 16384.0, wordAt(b, kQuaAt + 2) / 16384.0,
                                     wordAt(b, kQuaAt + 4) / 16384.0,
                                     wordAt(b, kQuaAt + 6) / 16384.0};
    EXPECT_NEAR(norm(q), 1.0, 0.001);
    EXPECT_NEAR(norm(vectorAt(b, kGyrAt, 16.0)), 10.0, 1.0);      // turning at 10 °/s, rocking
    const std::array<double, 3> eul = vectorAt(b, kEulAt, 16.0);  // heading, roll, pitch in °
    EXPECT_GE(eul[0], 0.0);
    EXPECT_LT(eul[0], 360.0);
    EXPECT_LE(std::abs(eul[1]), 5.1);  // rocking by up to 5° in roll, 3° in pitch
    EXPECT_LE(std::abs(eul[2]), 3.1);
    EXPECT_EQ(b[kTempAt], 25);  // °C
}

// The write rules, the status registers and page 1's reset values, as i2c-tools see them.
TEST_F(I2cTools, StatusWriteRulesAndPageOneAsAGenericClientSeesThem) {
    auto get = [&](uint8_t r) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", r);
        const ToolRun run = tool(*i2cget, {"-y", "1", "0x28", text});
        EXPECT_TRUE(run.succeeded()) << run;
        return std::stoul(run.out, nullptr, 16);
    };
    constexpr uint8_t kSysStatus = 0x39, kSysErr = 0x3a;
    EXPECT_EQ(get(kSysStatus), 0u);  // idle in configuration mode
    // A write covering a read-only register is acknowledged, and its writable bytes land: the
    // magnetometer radius (0x69, 0x6A), not the reserved 0x6B after it.
    const ToolRun straddling =
        tool(*i2ctransfer, {"-y", "1", "w4@0x28", "0x69", "0x11", "0x22", "0x33"});
    ASSERT_TRUE(straddling.succeeded()) << straddling;
    EXPECT_EQ(get(0x69), 0x11u);
    EXPECT_EQ(get(0x6a), 0x22u);
    EXPECT_EQ(get(0x6b), 0x00u);
    EXPECT_EQ(get(kSysErr), 6u);
    switchMode(OpMode::NDOF);
    EXPECT_EQ(get(kSysStatus), 5u);  // running the fusion: a valid mode change cleared the error

    // Outside configuration mode the unit selection and the power mode are ignored...
    setRegister(reg::UNIT_SEL, 0x01);
    setRegister(reg::PWR_MODE, 0x02);
    EXPECT_EQ(get(reg::UNIT_SEL), 0x80u);
    EXPECT_EQ(get(reg::PWR_MODE), 0x00u);
    // ...a write to a read-only register is an error the chip reports...
    setRegister(reg::CHIP_ID, 0x12);
    EXPECT_EQ(get(reg::CHIP_ID), 0xa0u);
    EXPECT_EQ(get(kSysStatus), 1u);
    EXPECT_EQ(get(kSysErr), 6u);
    // ...and the interrupt enable on page 1 is taken in any mode.
    setRegister(reg::PAGE_ID, 1);
    setRegister(0x10, 0x40);  // INT_EN
    EXPECT_EQ(get(0x10), 0x40u);
    EXPECT_EQ(get(0x11), 0x14u);  // ACC_AM_THRES at reset
    EXPECT_EQ(get(0x1f), 0x0au);  // GYR_AM_SET at reset
    setRegister(0x11, 0x20);      // configuration only: ignored
    EXPECT_EQ(get(0x11), 0x14u);
    setRegister(reg::PAGE_ID, 0);
}

// The interrupt controller as a generic client sees it, on a body shaken from 1 s of sensing on.
class InterruptsThroughI2cTools : public I2cTools {
  protected:
    InterruptsThroughI2cTools() : I2cTools(shaken()) {}

    static ChipOptions shaken() {
        ChipOptions options;
        options.motion = Motion::Still;
        options.script = MotionScript::parse("shake@1s:1s");
        return options;
    }

    unsigned getRegister(uint8_t r) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", r);
        const ToolRun run = tool(*i2cget, {"-y", "1", "0x28", text});
        EXPECT_TRUE(run.succeeded()) << run;
        return static_cast<unsigned>(std::stoul(run.out, nullptr, 16));
    }
};

TEST_F(InterruptsThroughI2cTools, IntStaShowsWhatFiredOnceAndRstIntReleasesThePin) {
    constexpr uint8_t kIntSta = 0x37, kAnyMotion = 0x40;
    setRegister(reg::PAGE_ID, 1);
    setRegister(0x12, 0x1C);        // ACC_INT_Settings: slope on X, Y and Z, one point
    setRegister(0x0F, kAnyMotion);  // INT_MSK
    setRegister(0x10, kAnyMotion);  // INT_EN
    setRegister(reg::PAGE_ID, 0);
    switchMode(OpMode::AccOnly);
    EXPECT_EQ(getRegister(kIntSta), 0u);
    EXPECT_FALSE(chip.interruptPinHigh());

    clock.skip(std::chrono::milliseconds(1500));  // into the shake
    EXPECT_EQ(getRegister(kIntSta), kAnyMotion);
    EXPECT_EQ(getRegister(kIntSta), 0u);   // the first read cleared it
    EXPECT_TRUE(chip.interruptPinHigh());  // latched
    setRegister(reg::SYS_TRIGGER, 0x40);   // RST_INT
    EXPECT_FALSE(chip.interruptPinHigh());
}

// What the chip's unit selection and axis remap do to the raw output bytes, seen through
// i2c-tools on a body at rest (level, facing north), whose outputs do not change between reads.
// The slow power modes' write gap as i2cset sees it. Each run of a tool takes milliseconds of
// real time, so the gap is stretched to 10 s here: the second write always comes too soon.
class SlowWritesThroughI2cTools : public I2cTools {
  protected:
    SlowWritesThroughI2cTools() : I2cTools(longGap()) {}
    static ChipOptions longGap() {
        ChipOptions options;
        options.slowWriteGap = std::chrono::seconds(10);
        return options;
    }
};

TEST_F(SlowWritesThroughI2cTools, InSuspendAWriteTooSoonAfterTheLastIsNotAcknowledged) {
    setRegister(reg::PWR_MODE, 0x02);
    chip.clearTransactions();
    const ToolRun run = tool(*i2cset, {"-y", "1", "0x28", "0x3b", "0x01"});  // UNIT_SEL
    EXPECT_TRUE(run.failed()) << run;
    EXPECT_EQ(chip.peek(0, reg::UNIT_SEL), 0x80);
    const std::vector<Transaction> seen = chip.transactions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].outcome, Outcome::TooSoon);

    clock.skip(std::chrono::seconds(10));
    setRegister(reg::UNIT_SEL, 0x01);
    EXPECT_EQ(chip.peek(0, reg::UNIT_SEL), 0x01);
}

class ConfigInRawBytes : public I2cTools {
  protected:
    ConfigInRawBytes() : I2cTools(Motion::Still) {}
};

TEST_F(ConfigInRawBytes, UnitSelMilliGScalesTheAccelerometerWords) {
    switchMode(OpMode::NDOF);
    const std::vector<uint8_t> inMetres = outputBurst();
    ASSERT_NEAR(wordAt(inMetres, kAccAt + 4), 981, 1);  // 1 g at 100 LSB per m/s²

    switchMode(OpMode::Config);
    setRegister(reg::UNIT_SEL, 0x81);  // accelerometer in mg, the rest as at reset
    switchMode(OpMode::NDOF);
    const std::vector<uint8_t> inMilliG = outputBurst();

    for (size_t axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(testing::Message() << "axis " << axis);
        const double metres = wordAt(inMetres, kAccAt + 2 * axis) / 100.0;
        EXPECT_NEAR(wordAt(inMilliG, kAccAt + 2 * axis), metres / 9.80665 * 1000.0, 2.0);
    }
    EXPECT_NEAR(wordAt(inMilliG, kAccAt + 4), 1000, 2);
    // Only the acceleration unit changed: the field and rate bytes stay as they were.
    for (size_t at = kMagAt; at < kEulAt; ++at) {
        EXPECT_EQ(inMilliG[at], inMetres[at]) << "byte " << at;
    }
}

// AXIS_MAP_CONFIG holds, per output axis (X in bits 1:0, Y in 3:2, Z in 5:4), which sensor axis
// feeds it: 0 = X, 1 = Y, 2 = Z.
TEST_F(ConfigInRawBytes, AxisRemapMovesTheAccelerometerAndMagnetometerWords) {
    const uint8_t remaps[] = {
        0x21,  // X and Y swapped
        0x06,  // X and Z swapped
    };
    for (uint8_t remap : remaps) {
        SCOPED_TRACE(testing::Message() << "AXIS_MAP_CONFIG 0x" << std::hex << int{remap});
        switchMode(OpMode::Config);
        setRegister(reg::AXIS_MAP_CONFIG, 0x24);  // reset value: X, Y, Z as they are
        setRegister(reg::AXIS_MAP_SIGN, 0x00);
        switchMode(OpMode::NDOF);
        const std::vector<uint8_t> before = outputBurst();
        // The still body: gravity along z, the field north and down, so every swap shows.
        ASSERT_NE(wordAt(before, kMagAt), wordAt(before, kMagAt + 2));
        ASSERT_NE(wordAt(before, kAccAt), wordAt(before, kAccAt + 4));

        switchMode(OpMode::Config);
        setRegister(reg::AXIS_MAP_CONFIG, remap);
        setRegister(reg::AXIS_MAP_SIGN, 0x00);
        switchMode(OpMode::NDOF);
        const std::vector<uint8_t> after = outputBurst();

        for (size_t block : {kAccAt, kMagAt}) {
            for (size_t axis = 0; axis < 3; ++axis) {
                const size_t source = (remap >> (2 * axis)) & 3;
                EXPECT_EQ(wordAt(after, block + 2 * axis), wordAt(before, block + 2 * source))
                    << (block == kAccAt ? "accelerometer" : "magnetometer") << " axis " << axis;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Direct system calls
// ---------------------------------------------------------------------------------------------

class DeviceNode : public SimulatedBus {
  protected:
    UniqueFd openBus() { return UniqueFd(::open(bus->devicePath().c_str(), O_RDWR)); }
};

// 0 for a call that succeeded, else its errno.
int errorOf(long result) {
    return result < 0 ? errno : 0;
}

TEST_F(DeviceNode, SlaveAddressesAbove0x7FAreRefusedAndLeaveTheBindingAlone) {
    struct Case {
        unsigned long request;
        unsigned long address;
        int error;
    };
    const Case cases[] = {
        {I2C_SLAVE, 0x00, 0},       {I2C_SLAVE, 0x7F, 0},       {I2C_SLAVE, 0x80, EINVAL},
        {I2C_SLAVE, 0x3FF, EINVAL}, {I2C_SLAVE_FORCE, 0x28, 0}, {I2C_SLAVE_FORCE, 0x80, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "request 0x" << c.request << " address 0x" << c.address);
        const UniqueFd fd = openBus();
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::ioctl(fd.get(), I2C_SLAVE, 0x28UL), 0);
        bus->clearCalls();
        EXPECT_EQ(errorOf(::ioctl(fd.get(), c.request, c.address)), c.error);

        const std::vector<I2cCall> calls = bus->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].argument, c.address);
        EXPECT_EQ(calls[0].address, c.error ? 0x28 : c.address);
    }
}

TEST_F(DeviceNode, EachOpenFileTalksToTheAddressItBound) {
    const UniqueFd toChip = openBus();
    const UniqueFd toNobody = openBus();
    ASSERT_EQ(::ioctl(toChip.get(), I2C_SLAVE, 0x28UL), 0);
    ASSERT_EQ(::ioctl(toNobody.get(), I2C_SLAVE, 0x29UL), 0);

    const uint8_t frame[2] = {reg::UNIT_SEL, 0x01};
    EXPECT_EQ(errorOf(::write(toNobody.get(), frame, 2)), EREMOTEIO);
    EXPECT_EQ(::write(toChip.get(), frame, 2), 2);
    EXPECT_EQ(chip.peek(0, reg::UNIT_SEL), 0x01);
}

TEST_F(DeviceNode, APlainReadStartsAtTheRegisterOfTheLatestWrite) {
    chip.poke(0, reg::ACC_OFFSET_X_LSB + 2, 0x5a);
    chip.poke(0, reg::ACC_OFFSET_X_LSB + 3, 0xa5);
    struct Case {
        const char* name;
        std::vector<uint8_t> written;
        std::array<uint8_t, 2> read;  // what each of two plain reads of two bytes gives
    };
    const Case cases[] = {
        {"an address write", {0x01}, {0xfb, 0x32}},  // ACC_ID and MAG_ID
        {"a register write", {reg::ACC_OFFSET_X_LSB, 0x11, 0x22}, {0x11, 0x22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueFd fd = openBus();
        ASSERT_EQ(::ioctl(fd.get(), I2C_SLAVE, 0x28UL), 0);
        ASSERT_EQ(::write(fd.get(), c.written.data(), c.written.size()),
                  static_cast<ssize_t>(c.written.size()));
        uint8_t first[2] = {};
        ASSERT_EQ(::read(fd.get(), first, 2), 2);
        uint8_t next[2] = {};
        ASSERT_EQ(::read(fd.get(), next, 2), 2);

        EXPECT_THAT(first, ElementsAreArray(c.read));
        EXPECT_THAT(next, ElementsAreArray(c.read));
    }
}

// On the chip the read address is one per chip: 0 after power-on or a reset, and every open
// file reaching the chip reads from, and sets, the same one.
TEST_F(DeviceNode, TheReadAddressBelongsToTheChipAndStartsAtZero) {
    const UniqueFd one = openBus();
    const UniqueFd other = openBus();
    ASSERT_EQ(::ioctl(one.get(), I2C_SLAVE, 0x28UL), 0);
    ASSERT_EQ(::ioctl(other.get(), I2C_SLAVE, 0x28UL), 0);

    // An I2C_RDWR read message alone, SMBus receive byte and a plain read: no address write.
    auto readMessage = [](const UniqueFd& fd) {
        uint8_t value = 0;
        i2c_msg message{0x28, I2C_M_RD, 1, &value};
        i2c_rdwr_ioctl_data transfer{&message, 1};
        EXPECT_EQ(::ioctl(fd.get(), I2C_RDWR, &transfer), 1);
        return value;
    };
    auto receiveByte = [](const UniqueFd& fd) {
        i2c_smbus_data data{};
        i2c_smbus_ioctl_data request{I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data};
        EXPECT_EQ(::ioctl(fd.get(), I2C_SMBUS, &request), 0);
        return data.byte;
    };
    auto plainRead = [](const UniqueFd& fd) {
        uint8_t value = 0;
        EXPECT_EQ(::read(fd.get(), &value, 1), 1);
        return value;
    };

    EXPECT_EQ(readMessage(one), kChipId);
    EXPECT_EQ(receiveByte(other), kChipId);
    EXPECT_EQ(plainRead(one), kChipId);

    const uint8_t address = reg::AXIS_MAP_CONFIG;
    ASSERT_EQ(::write(other.get(), &address, 1), 1);
    EXPECT_EQ(plainRead(one), 0x24);
    EXPECT_EQ(readMessage(other), 0x24);

    chip.resetNow();
    clock.skip(ChipOptions{}.bootTime);
    EXPECT_EQ(receiveByte(other), kChipId);
    EXPECT_EQ(readMessage(one), kChipId);
}

TEST_F(DeviceNode, MalformedTransfersAreRefusedBeforeReachingTheChip) {
    uint8_t regByte = reg::CHIP_ID;
    uint8_t buffer[16] = {};
    auto w = [&](uint16_t addr) { return i2c_msg{addr, 0, 1, &regByte}; };
    auto r = [&](uint16_t addr) { return i2c_msg{addr, I2C_M_RD, 1, buffer}; };
    std::vector<i2c_msg> fortyTwo;
    for (int i = 0; i < 21; ++i) {
        fortyTwo.push_back(w(0x28));
        fortyTwo.push_back(r(0x28));
    }
    std::vector<i2c_msg> fortyThree = fortyTwo;
    fortyThree.push_back(r(0x28));
    struct Case {
        const char* name;
        std::vector<i2c_msg> messages;
        int error;
    };
    const Case cases[] = {
        {"no messages", {}, EINVAL},
        {"43 messages", fortyThree, EINVAL},
        {"a message longer than 8192 bytes",
         {w(0x28), i2c_msg{0x28, I2C_M_RD, 8193, buffer}},
         EINVAL},
        {"an address above 0x7F", {w(0x80), r(0x80)}, EINVAL},
        {"a ten-bit address", {i2c_msg{0x28, I2C_M_TEN, 1, &regByte}, r(0x28)}, EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueFd fd = openBus();
        std::vector<i2c_msg> messages = c.messages;
        i2c_rdwr_ioctl_data transfer{messages.empty() ? nullptr : messages.data(),
                                     static_cast<uint32_t>(messages.size())};
        EXPECT_EQ(errorOf(::ioctl(fd.get(), I2C_RDWR, &transfer)), c.error);
        EXPECT_THAT(chip.transactions(), IsEmpty());
    }

    // The kernel's limit itself is fine.
    const UniqueFd fd = openBus();
    i2c_rdwr_ioctl_data transfer{fortyTwo.data(), static_cast<uint32_t>(fortyTwo.size())};
    EXPECT_EQ(::ioctl(fd.get(), I2C_RDWR, &transfer), 42);
    EXPECT_EQ(chip.transactions().size(), 21u);
}

TEST_F(DeviceNode, AnAbsentChipNacksEveryKindOfTransfer) {
    const UniqueFd fd = openBus();
    ASSERT_EQ(::ioctl(fd.get(), I2C_SLAVE, 0x28UL), 0);
    chip.setAbsent(true);

    uint8_t regByte = reg::CHIP_ID, value = 0;
    i2c_msg messages[2] = {{0x28, 0, 1, &regByte}, {0x28, I2C_M_RD, 1, &value}};
    i2c_rdwr_ioctl_data transfer{messages, 2};
    EXPECT_EQ(errorOf(::ioctl(fd.get(), I2C_RDWR, &transfer)), EREMOTEIO);
    const uint8_t frame[2] = {reg::UNIT_SEL, 0x01};
    EXPECT_EQ(errorOf(::write(fd.get(), frame, 2)), EREMOTEIO);
    EXPECT_EQ(errorOf(::write(fd.get(), frame, 1)), EREMOTEIO);  // even a pointer write
    uint8_t bytes[2];
    EXPECT_EQ(errorOf(::read(fd.get(), bytes, 2)), EREMOTEIO);

    const std::vector<Transaction> seen = chip.transactions();
    EXPECT_EQ(seen.size(), 4u);
    for (const Transaction& t : seen)
        EXPECT_EQ(t.outcome, Outcome::NoAnswer);
}

TEST_F(DeviceNode, OnlyOneSimulatedBusCanExistAtATime) {
    EXPECT_THROW(I2cDevBus second(chip, 2), std::logic_error);
    // The refused second bus must not have disturbed the first.
    const UniqueFd fd = openBus();
    EXPECT_EQ(::ioctl(fd.get(), I2C_SLAVE, 0x28UL), 0);
}

}  // namespace

// The corruption patterns as i2ctransfer, a generic client, receives the 45-byte burst: each
// garbled read has its pattern's shape. Still, so the chip's bytes hold while the tool runs.
TEST_F(ConfigInRawBytes, EachCorruptionPatternReachesAGenericClientInItsShape) {
    switchMode(OpMode::NDOF);
    std::vector<uint8_t> truth(45);
    for (size_t i = 0; i < truth.size(); ++i)
        truth[i] = chip.peek(0, static_cast<uint8_t>(reg::ACC_DATA_X_LSB + i));
    const uint8_t next = chip.peek(0, reg::ACC_DATA_X_LSB + 45);
    for (const Corruption pattern : {Corruption::Repeat, Corruption::Shift, Corruption::FfRun,
                                     Corruption::Byte, Corruption::Pi}) {
        SCOPED_TRACE(corruptionName(pattern));
        chip.setCorruption(pattern, 1.0);
        int garbled = 0;
        for (int i = 0; i < 12 && garbled < 3; ++i) {
            const std::vector<uint8_t> got = outputBurst();
            if (got == truth) continue;  // a byte repeated or lost among equal ones shows nothing
            ++garbled;
            EXPECT_TRUE(test::hasShape(pattern, truth, got, next));
        }
        EXPECT_EQ(garbled, 3);
    }
    chip.setCorruption(Corruption::Bit7, 0.0);
    EXPECT_EQ(outputBurst(), truth);
}
