// The simulated /dev/i2c-1 against an independent client: i2c-tools, run as child processes,
// must see exactly the bytes the chip model holds, and the model must see what they sent.
// Kernel-side rules i2c-tools cannot reach are checked with direct system calls.
#include "sim/chip.hpp"
#include "sim/i2c_dev.hpp"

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
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() { *this = Fd(); }

  private:
    int fd_;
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
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return run;
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, wrapper.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    outWrite.reset();
    errWrite.reset();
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

class SimulatedBus : public testing::Test {
  protected:
    void SetUp() override {
        if (!I2cDevBus::available()) {
            GTEST_SKIP() << "not running under umockdev-wrapper: the simulated /dev/i2c-1 "
                            "needs umockdev's preload";
        }
        bus.emplace(chip);
    }

    SteadyClock clock;
    Chip chip{clock};
    std::optional<I2cDevBus> bus;
};

class I2cTools : public SimulatedBus {
  protected:
    void SetUp() override {
        SimulatedBus::SetUp();
        if (IsSkipped()) return;
        wrapper = findProgram("umockdev-wrapper");
        i2cget = findProgram("i2cget");
        i2cset = findProgram("i2cset");
        i2ctransfer = findProgram("i2ctransfer");
        if (!wrapper) GTEST_SKIP() << "umockdev-wrapper not found";
        if (!i2cget || !i2cset || !i2ctransfer) {
            GTEST_SKIP() << "i2c-tools (i2cget, i2cset, i2ctransfer) not installed";
        }
    }

    ToolRun tool(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        return runUnderWrapper(*wrapper, bus->testbedRoot(), std::move(args));
    }

    std::optional<std::string> wrapper, i2cget, i2cset, i2ctransfer;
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
    auto outputs = [&] {
        const ToolRun run = tool(*i2ctransfer, {"-y", "1", "w1@0x28", "0x08", "r45"});
        EXPECT_TRUE(run.succeeded()) << run;
        return parseHexBytes(run.out);
    };
    auto accelZ = [](const std::vector<uint8_t>& b) {
        return b.size() < 6 ? 0 : static_cast<int16_t>(b[4] | b[5] << 8);
    };
    const std::vector<uint8_t> zeros(45, 0);
    EXPECT_EQ(outputs(), zeros);  // powered up in configuration mode

    ToolRun run = tool(*i2cset, {"-y", "1", "0x28", "0x3d", "0x0c"});  // OPR_MODE = NDOF
    ASSERT_TRUE(run.succeeded()) << run;
    clock.skip(ChipOptions{}.fromConfigTime);
    EXPECT_NEAR(accelZ(outputs()), 981, 30);  // gravity along z, in 0.01 m/s²

    run = tool(*i2cset, {"-y", "1", "0x28", "0x3d", "0x00"});
    ASSERT_TRUE(run.succeeded()) << run;
    clock.skip(ChipOptions{}.toConfigTime);
    EXPECT_EQ(outputs(), zeros);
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

// ---------------------------------------------------------------------------------------------
// Direct system calls
// ---------------------------------------------------------------------------------------------

class DeviceNode : public SimulatedBus {
  protected:
    Fd openBus() { return Fd(::open(bus->devicePath().c_str(), O_RDWR)); }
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
        const Fd fd = openBus();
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
    const Fd toChip = openBus();
    const Fd toNobody = openBus();
    ASSERT_EQ(::ioctl(toChip.get(), I2C_SLAVE, 0x28UL), 0);
    ASSERT_EQ(::ioctl(toNobody.get(), I2C_SLAVE, 0x29UL), 0);

    const uint8_t frame[2] = {reg::UNIT_SEL, 0x01};
    EXPECT_EQ(errorOf(::write(toNobody.get(), frame, 2)), EREMOTEIO);
    EXPECT_EQ(::write(toChip.get(), frame, 2), 2);
    EXPECT_EQ(chip.peek(0, reg::UNIT_SEL), 0x01);
}

TEST_F(DeviceNode, APlainReadContinuesWhereTheLastRegisterWriteLeftThePointer) {
    const Fd fd = openBus();
    ASSERT_EQ(::ioctl(fd.get(), I2C_SLAVE, 0x28UL), 0);
    const uint8_t pointer = reg::CHIP_ID;
    ASSERT_EQ(::write(fd.get(), &pointer, 1), 1);
    uint8_t first[2] = {};
    ASSERT_EQ(::read(fd.get(), first, 2), 2);
    uint8_t next[2] = {};
    ASSERT_EQ(::read(fd.get(), next, 2), 2);

    EXPECT_THAT(first, ElementsAre(kChipId, chip.peek(0, 1)));
    EXPECT_THAT(next, ElementsAre(chip.peek(0, 2), chip.peek(0, 3)));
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
        {"a read before any register write", {r(0x28)}, EINVAL},
        {"a message longer than 8192 bytes",
         {w(0x28), i2c_msg{0x28, I2C_M_RD, 8193, buffer}},
         EINVAL},
        {"an address above 0x7F", {w(0x80), r(0x80)}, EINVAL},
        {"a ten-bit address", {i2c_msg{0x28, I2C_M_TEN, 1, &regByte}, r(0x28)}, EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fd fd = openBus();  // nothing has set the chip's register pointer yet
        std::vector<i2c_msg> messages = c.messages;
        i2c_rdwr_ioctl_data transfer{messages.empty() ? nullptr : messages.data(),
                                     static_cast<uint32_t>(messages.size())};
        EXPECT_EQ(errorOf(::ioctl(fd.get(), I2C_RDWR, &transfer)), c.error);
        EXPECT_THAT(chip.transactions(), IsEmpty());
    }

    // The kernel's limit itself is fine.
    const Fd fd = openBus();
    i2c_rdwr_ioctl_data transfer{fortyTwo.data(), static_cast<uint32_t>(fortyTwo.size())};
    EXPECT_EQ(::ioctl(fd.get(), I2C_RDWR, &transfer), 42);
    EXPECT_EQ(chip.transactions().size(), 21u);
}

TEST_F(DeviceNode, AnAbsentChipNacksEveryKindOfTransfer) {
    const Fd fd = openBus();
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
    const Fd fd = openBus();
    EXPECT_EQ(::ioctl(fd.get(), I2C_SLAVE, 0x28UL), 0);
}

}  // namespace
