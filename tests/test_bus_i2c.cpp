// The driver's i2c-dev layer on the simulated /dev/i2c-1: the exact system calls each raw
// operation makes, what the chip receives, and how open errors and NACKs surface.
#include "src/impl.hpp"

#include "sim/chip.hpp"
#include "sim/i2c_dev.hpp"
#include "sim/virtual_clock.hpp"
#include "tests/support/umockdev.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace orvane;
using namespace orvane::sim;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::Pair;

namespace {

using Messages = std::vector<std::pair<LogLevel, std::string>>;

// Turns a call log into text, one string per call in the order made, so that ElementsAre checks
// the number and order of calls as well as their content.
std::vector<std::string> described(const std::vector<I2cCall>& calls) {
    std::vector<std::string> out;
    for (const I2cCall& c : calls)
        out.push_back(describe(c));
    return out;
}

// Fixture that puts the driver, the simulated bus and the simulated chip together. Tests look at
// one operation from three sides: the system calls in the bus log, the transactions or registers
// of the chip, and the driver's own state and messages.
class I2cBus : public test::UmockdevTest {
  protected:
    void SetUp() override {
        UmockdevTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so without this check the
        // setup here would go on regardless.
        if (IsSkipped()) return;
        bus.emplace(chip);
        useDevice(0x28, "/dev/i2c-1");
    }

    // A fresh handle for `device` whose messages land in `messages`.
    void useDevice(uint8_t address, std::string_view device) {
        // Replacing the handle destroys the previous one together with its logger, which is why
        // the logger has to be installed again after each emplace.
        impl.emplace(BusType::I2C, BNO055::UARTConfig{}, address, device, nullptr);
        impl->logger = [this](LogLevel level, std::string_view m) {
            messages.emplace_back(level, std::string(m));
        };
    }

    // Opens the bus, then empties the call and transaction logs.
    bool openBus() {
        // Opening makes an ioctl of its own, so the logs are cleared afterwards and a test that
        // follows sees just the calls of its operation. Messages are kept: one logged while
        // opening still shows up in later checks.
        const bool opened = impl->open_i2c();
        bus->clearCalls();
        chip.clearTransactions();
        return opened;
    }

    // The order of these members matters. The chip holds on to the clock and the bus is built on
    // the chip, so what is used is declared before its user and outlives it. The logger writes to
    // the messages, so they come before the handle.
    VirtualClock clock;
    Chip chip{clock};
    std::optional<I2cDevBus> bus;
    Messages messages;
    std::optional<Impl> impl;  // destroyed first, closing its descriptor
};

// One raw operation of the driver, for tables that apply to all of them.
struct RawOp {
    const char* name;
    // Returns the operation's own success flag. Data that was read is dropped, since the tables
    // test just for failure.
    std::function<bool(Impl&)> run;
};

// The list is built on the first call and shared by later ones. It holds both sizes of read and
// write, so a test that loops over it covers the single-byte and the block path.
const std::vector<RawOp>& rawOps() {
    static const std::vector<RawOp> ops = {
        {"read8_raw",
         [](Impl& i) {
             uint8_t v = 0;
             return i.read8_raw(reg::CHIP_ID, v);
         }},
        {"readLen_raw",
         [](Impl& i) {
             std::array<uint8_t, 45> buf{};
             return i.readLen_raw(reg::ACC_DATA_X_LSB, buf.data(), 45);
         }},
        {"write8_raw", [](Impl& i) { return i.write8_raw(reg::UNIT_SEL, 0x01); }},
        {"writeLen_raw",
         [](Impl& i) {
             const std::array<uint8_t, 22> data{};
             return i.writeLen_raw(reg::ACC_OFFSET_X_LSB, data.data(), 22);
         }},
    };
    return ops;
}

// --- opening ---------------------------------------------------------------------------------

TEST_F(I2cBus, OpeningBindsTheChipAddressOnceAndReopeningDoesNothing) {
    ASSERT_TRUE(impl->open_i2c());
    EXPECT_GE(impl->fd, 0);
    EXPECT_EQ(::fcntl(impl->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // not passed to programs
    // The text gives the request, its argument, the address bound after the call and the result. A
    // refused binding shows "@-" in place of the address, as in the tests below.
    EXPECT_THAT(described(bus->calls()), ElementsAre("ioctl I2C_SLAVE 0x28 @0x28 -> 0"));

    // The second open must succeed on the descriptor already held; a changed number would mean the
    // node had been opened again.
    const int fd = impl->fd;
    bus->clearCalls();
    ASSERT_TRUE(impl->open_i2c());
    EXPECT_EQ(impl->fd, fd);
    EXPECT_THAT(bus->calls(), IsEmpty());
    EXPECT_THAT(messages, IsEmpty());
}

TEST_F(I2cBus, OpeningAMissingNodeFailsAndNamesIt) {
    useDevice(0x28, "/dev/i2c-250");
    EXPECT_FALSE(impl->open_i2c());
    EXPECT_EQ(impl->fd, -1);
    EXPECT_THAT(messages,
                ElementsAre(Pair(LogLevel::Error, "Failed to open I2C device: /dev/i2c-250")));
    // The failure comes before the address is bound, so no ioctl is logged.
    EXPECT_THAT(bus->calls(), IsEmpty());
}

TEST_F(I2cBus, APathHoldingANulCharacterIsRefusedAndOpensNothing) {
    // The length is passed explicitly because construction from a plain literal would stop at the
    // NUL: 10 characters of path, the NUL and 4 more make 15.
    const std::string path("/dev/i2c-1\0junk", 15);  // the system would open /dev/i2c-1
    useDevice(0x28, path);
    EXPECT_FALSE(impl->open_i2c());
    EXPECT_EQ(impl->fd, -1);
    EXPECT_THAT(messages, ElementsAre(Pair(LogLevel::Error, "Failed to open I2C device: " + path)));
    EXPECT_THAT(bus->calls(), IsEmpty());
}

TEST_F(I2cBus, AnAddressTheKernelRefusesFailsTheOpen) {
    // 0x80 is one past 0x7f, the highest 7-bit address. The node itself opens, so the handle must
    // be back at -1 after the binding is refused.
    useDevice(0x80, "/dev/i2c-1");
    EXPECT_FALSE(impl->open_i2c());
    EXPECT_EQ(impl->fd, -1);
    EXPECT_THAT(messages, ElementsAre(Pair(LogLevel::Error, "Failed to set I2C slave address")));
    EXPECT_THAT(described(bus->calls()), ElementsAre("ioctl I2C_SLAVE 0x80 @- -> EINVAL"));
}

// With a kernel driver bound to the address (the kernel's own driver for this chip, declared by
// the board's device tree), no retry or reconnect can get in: every access fails at its first
// open, once, saying why, and counts no bus failure.
TEST_F(I2cBus, AnAddressAKernelDriverHoldsFailsAtOnceNamingTheCause) {
    sim::ScopedDriverClock installed(clock);
    const std::string held =
        "Failed to set I2C slave address 0x28 on /dev/i2c-1: a kernel driver is bound to it "
        "(EBUSY); unbind that driver or remove the device tree overlay that declares the chip";
    struct Case {
        const char* name;
        std::function<bool(Impl&)> run;
    };
    // These live outside the table because its lambdas capture them by reference; value is read
    // again after the loop.
    uint8_t value = 0;
    std::array<uint8_t, 45> burst{};
    const Case cases[] = {
        {"open", [](Impl& i) { return i.open_i2c(); }},
        {"read8", [&](Impl& i) { return i.read8(reg::CHIP_ID, value); }},
        {"readLen", [&](Impl& i) { return i.readLen(reg::ACC_DATA_X_LSB, burst.data(), 45); }},
        {"write8", [](Impl& i) { return i.write8(reg::UNIT_SEL, 0x01); }},
        {"begin", [](Impl& i) { return i.begin(OpMode::NDOF); }},
        {"probe", [](Impl& i) { return i.probe().has_value(); }},
    };
    bus->setAddressBusy(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handle for each case keeps the descriptor, counters and any remembered failure of
        // one case out of the next. The logs are cleared after it, just before the run.
        useDevice(0x28, "/dev/i2c-1");
        messages.clear();
        bus->clearCalls();
        clock.clearWaits();
        EXPECT_FALSE(c.run(*impl));
        EXPECT_EQ(impl->fd, -1);
        EXPECT_THAT(messages, ElementsAre(Pair(LogLevel::Error, held)));
        EXPECT_THAT(described(bus->calls()), ElementsAre("ioctl I2C_SLAVE 0x28 @- -> EBUSY"));
        // No wait on the clock means that no retry delay or reconnect pause took place, even in
        // begin and probe.
        EXPECT_THAT(clock.waits(), IsEmpty());
        EXPECT_EQ(impl->diag.read_failures, 0u);
        EXPECT_EQ(impl->diag.write_failures, 0u);
        EXPECT_EQ(impl->diag.reconnect_attempts, 0u);
    }
    // Once the kernel driver lets go, the same handle gets in.
    bus->setAddressBusy(false);
    messages.clear();
    // This is the handle left from the last case, still closed. read8 opens the bus by itself, so
    // success shows that the earlier refusal was not remembered.
    EXPECT_TRUE(impl->read8(reg::CHIP_ID, value));
    EXPECT_EQ(value, kChipId);
    EXPECT_THAT(messages, IsEmpty());
}

TEST_F(I2cBus, ClosingReleasesTheDescriptor) {
    ASSERT_TRUE(openBus());
    // The number is saved because close_bus resets the field to -1. Asking the system about the
    // old number then proves that the descriptor was really closed, not merely forgotten.
    const int fd = impl->fd;
    impl->close_bus();
    EXPECT_EQ(impl->fd, -1);
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// --- the shape of each raw operation ---------------------------------------------------------

TEST_F(I2cBus, Read8IsOneCombinedTransferWithoutASeparateWrite) {
    ASSERT_TRUE(openBus());
    uint8_t value = 0;
    ASSERT_TRUE(impl->read8_raw(reg::CHIP_ID, value));
    EXPECT_EQ(value, kChipId);
    // The result 2 counts messages, not bytes: one writes the register number 00, the other reads
    // one byte, a0. Both travel in a single ioctl, so no other transfer can come between them.
    EXPECT_THAT(described(bus->calls()),
                ElementsAre("ioctl I2C_RDWR @0x28 -> 2 | w1@0x28 [00] | r1@0x28 [a0]"));
}

TEST_F(I2cBus, ReadLenOf45IsOneTransferReturningWhatTheChipHolds) {
    std::array<uint8_t, 45> held{};
    for (uint8_t i = 0; i < held.size(); ++i) {
        // The values run from 0x30 to 0xb4 (0x30 + 3 * 44) without wrapping, so all 45 differ and
        // a shifted or swapped byte would be noticed.
        held[i] = static_cast<uint8_t>(0x30 + 3 * i);
        chip.poke(0, static_cast<uint8_t>(reg::ACC_DATA_X_LSB + i), held[i]);
    }
    ASSERT_TRUE(openBus());
    std::array<uint8_t, 45> buffer{};
    ASSERT_TRUE(impl->readLen_raw(reg::ACC_DATA_X_LSB, buffer.data(), 45));
    EXPECT_EQ(buffer, held);

    const std::vector<I2cCall> calls = bus->calls();
    // Stops the test here if the count is wrong, since the lines below index into the list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, static_cast<unsigned long>(I2C_RDWR));
    ASSERT_EQ(calls[0].messages.size(), 2u) << calls[0];
    EXPECT_THAT(calls[0].messages[0].bytes, ElementsAre(reg::ACC_DATA_X_LSB));
    EXPECT_EQ(calls[0].messages[1].flags, I2C_M_RD);
    EXPECT_EQ(calls[0].messages[1].len, 45);
    EXPECT_THAT(calls[0].messages[1].bytes, ElementsAreArray(held));
    const std::vector<Transaction> seen = chip.transactions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reg, reg::ACC_DATA_X_LSB);
    EXPECT_THAT(seen[0].bytes, ElementsAreArray(held));
}

TEST_F(I2cBus, Write8IsOneTwoByteWrite) {
    ASSERT_TRUE(openBus());
    ASSERT_TRUE(impl->write8_raw(reg::UNIT_SEL, 0x01));
    EXPECT_THAT(described(bus->calls()), ElementsAre("write @0x28 [3b 01] -> 2"));
    EXPECT_EQ(chip.peek(0, reg::UNIT_SEL), 0x01);
}

TEST_F(I2cBus, WriteLenSendsRegisterAndDataInOneWriteOfAtMost32Bytes) {
    std::array<uint8_t, 32> data{};
    for (uint8_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(openBus());

    // 31 data bytes and the register number make exactly 32, the largest frame accepted.
    ASSERT_TRUE(impl->writeLen_raw(reg::ACC_OFFSET_X_LSB, data.data(), 31));
    const std::vector<I2cCall> calls = bus->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, CallKind::Write);
    EXPECT_EQ(calls[0].result, 32);
    std::vector<uint8_t> frame{reg::ACC_OFFSET_X_LSB};
    frame.insert(frame.end(), data.begin(), data.begin() + 31);
    EXPECT_EQ(calls[0].bytes, frame);
    // The chip's offsets take the first 22 data bytes; the other nine belong to registers after
    // them.
    EXPECT_THAT(chip.offsets(), ElementsAreArray(data.begin(), data.begin() + 22));

    bus->clearCalls();
    // One more data byte would make a frame of 33, which is refused before any system call rather
    // than cut short or split.
    EXPECT_FALSE(impl->writeLen_raw(reg::ACC_OFFSET_X_LSB, data.data(), 32));
    EXPECT_THAT(bus->calls(), IsEmpty());
}

TEST_F(I2cBus, EveryRawOperationOnAClosedBusFailsWithoutASystemCall) {
    // Covers both ways of being closed: a handle that was never opened and one that was opened and
    // then closed.
    for (const bool openedBefore : {false, true}) {
        if (openedBefore) {
            ASSERT_TRUE(impl->open_i2c());
            impl->close_bus();
        }
        // In the second round this removes the ioctl that the open above has logged.
        bus->clearCalls();
        for (const RawOp& op : rawOps()) {
            SCOPED_TRACE(std::string(op.name) + (openedBefore ? " after close" : " never opened"));
            EXPECT_FALSE(op.run(*impl));
            // Unlike read8, which opens the bus when needed, the raw operations leave a closed bus
            // closed.
            EXPECT_EQ(impl->fd, -1);
        }
        EXPECT_THAT(bus->calls(), IsEmpty());
    }
    EXPECT_THAT(chip.transactions(), IsEmpty());
}

// --- NACKs -----------------------------------------------------------------------------------

TEST_F(I2cBus, ANackFailsTheOperationQuietlyAndLeavesTheBusOpen) {
    // A way to make the chip refuse, and the way to undo it. A single failed transaction is used
    // up by the operation itself, so its lift does nothing.
    struct Fault {
        const char* name;
        std::function<void(Chip&)> inject;
        std::function<void(Chip&)> lift;
    };
    const Fault faults[] = {
        {"chip absent", [](Chip& c) { c.setAbsent(true); }, [](Chip& c) { c.setAbsent(false); }},
        {"one failed transaction", [](Chip& c) { c.failNext(1); }, [](Chip&) {}},
    };
    ASSERT_TRUE(openBus());
    const int fd = impl->fd;
    for (const Fault& fault : faults) {
        for (const RawOp& op : rawOps()) {
            SCOPED_TRACE(std::string(fault.name) + ", " + op.name);
            bus->clearCalls();
            fault.inject(chip);
            EXPECT_FALSE(op.run(*impl));
            fault.lift(chip);

            // The same descriptor shows that the bus was neither closed nor reopened. At this
            // level a failure is told by the return value alone: no message and no counter.
            EXPECT_EQ(impl->fd, fd);
            EXPECT_THAT(messages, IsEmpty());
            EXPECT_EQ(impl->diag.write_failures, 0u);
            EXPECT_EQ(impl->diag.read_failures, 0u);
            EXPECT_EQ(impl->diag.reconnect_attempts, 0u);
            const std::vector<I2cCall> calls = bus->calls();
            // One call means no retry. With the single-failure fault a second attempt would have
            // succeeded, so the false result above confirms it too.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].error, EREMOTEIO) << calls[0];
        }
    }
    // The bus still works once the chip answers again.
    uint8_t value = 0;
    EXPECT_TRUE(impl->read8_raw(reg::CHIP_ID, value));
    EXPECT_EQ(value, kChipId);
}

}  // namespace
