// Bring-up and configuration: exact write sequences and waits on the simulated chip, and the
// chip ending in the state the handle recorded.
#include "tests/support/eventually.hpp"
#include "tests/support/sim_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// Runs the driver against a simulated chip and compares what reached the chip, how long the driver
// waited and what it logged with exact expectations. A typical test builds a fresh device, brings
// it up or just opens its bus, clears the history so that the setup does not count, makes one
// change, and then checks the chip's registers against the state the handle recorded. Time is
// virtual in all but the racing test, so the waits can be asserted to the millisecond and cost
// nothing. That test uses real time and threads so that sequences overlap.
uint8_t byte(OpMode m) {
    return static_cast<uint8_t>(m);
}

const Message kNoResponse{LogLevel::Error, "BNO055 did not respond after software reset"};

}  // namespace

// Each mode gets a fresh chip that boots in 550 ms, inside the 600 ms wait. The first poll after
// the reset therefore succeeds, and no extra 10 ms pauses enter the expected waits.
TEST(Begin, OnAHealthyChipWritesExactlyTheBringUpSequenceWithItsWaits) {
    struct Case {
        OpMode mode;
        std::vector<int> waits;
    };
    // These waits add up to 699 ms in every mode: 19 for the switch to configuration mode, 600
    // after the reset, then 50 and three times 10 while the settings are written.
    const std::vector<int> common = {19, 600, 50, 10, 10, 10};
    auto with = [&](std::vector<int> tail) {
        std::vector<int> w = common;
        w.insert(w.end(), tail.begin(), tail.end());
        return w;
    };
    // The tail depends on the mode entered. Leaving configuration mode takes 7 ms and entering it
    // 19, so NDOF totals 699 + 7 + 20 = 726 and Config 699 + 19 + 20 = 738. AMG first spends 5 + 5
    // + 5 + 5 + 10 = 30 on its page-1 settings, which gives 756.
    const Case cases[] = {
        {OpMode::NDOF, with({7, 20})},                 // 726 ms
        {OpMode::IMUPlus, with({7, 20})},              // 726 ms
        {OpMode::Config, with({19, 20})},              // 738 ms
        {OpMode::AMG, with({5, 5, 5, 5, 10, 7, 20})},  // 756 ms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        SimDevice d{quickBootChip()};
        ASSERT_TRUE(d.impl.begin(c.mode));

        // The order is part of the contract: configuration mode, then the reset (0x20), then
        // power, page, units and clock source. The settings must follow the reset, which would
        // otherwise put them back to their defaults.
        std::vector<Write> expected = {
            W(reg::OPR_MODE, 0x00), W(reg::SYS_TRIGGER, 0x20), W(reg::PWR_MODE, 0x00),
            W(reg::PAGE_ID, 0x00),  W(reg::UNIT_SEL, 0x00),    W(reg::SYS_TRIGGER, 0x00),
        };
        if (c.mode == OpMode::AMG) {
            // PAGE_ID goes out while page 0 is selected and comes back while page 1 is.
            const std::vector<Write> amg = {
                W(reg::PAGE_ID, 0x01), W(reg::ACC_Config, 0x1D, 1), W(reg::GYR_Config_0, 0x00, 1),
                W(reg::GYR_Config_1, 0x00, 1), W(reg::PAGE_ID, 0x00, 1)};
            expected.insert(expected.end(), amg.begin(), amg.end());
        }
        // The mode comes last because the chip takes its settings in configuration mode. For
        // Config this writes 0x00 a second time.
        expected.push_back(W(reg::OPR_MODE, byte(c.mode)));
        EXPECT_THAT(d.writes(), ElementsAreArray(expected));
        EXPECT_THAT(d.waitsMs(), ElementsAreArray(c.waits));
        EXPECT_EQ(d.count(sim::Op::Read, reg::CHIP_ID), 2u);  // one poll before, one after reset

        EXPECT_EQ(d.chip.effectiveMode(), c.mode);
        EXPECT_EQ(d.chip.peek(0, reg::UNIT_SEL), 0x00);
        if (c.mode == OpMode::AMG) {
            EXPECT_EQ(d.chip.peek(1, reg::ACC_Config), 0x1D);
        }
        EXPECT_EQ(d.impl.currentMode.load(), c.mode);
        EXPECT_EQ(d.impl.unitSelection.load(), 0x00);
        const Diagnostics diag = d.impl.getDiagnostics();
        EXPECT_EQ(diag.read_failures + diag.write_failures + diag.reconnect_attempts, 0u);
        // AMG announces its sensor rates. The other modes expect an empty list, so a stray warning
        // fails the comparison as well.
        const std::vector<Message> info =
            c.mode == OpMode::AMG
                ? std::vector<Message>{{LogLevel::Info,
                                        "AMG mode: overclocking sub-sensors to maximum physical "
                                        "ODR."}}
                : std::vector<Message>{};
        EXPECT_THAT(d.takeMessages(), ElementsAreArray(info));
    }
}

TEST(Begin, AChipStillBootingAfterTheResetWaitIsPolledQuietlyUntilItAnswers) {
    // The chip's 650 ms of boot outlast the 600 ms wait: the polls after the reset are plain
    // reads that neither warn, count nor reconnect (which would reset the chip once more).
    SimDevice d;
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    EXPECT_EQ(d.chip.effectiveMode(), OpMode::NDOF);
    const Diagnostics diag = d.impl.getDiagnostics();
    EXPECT_EQ(diag.read_failures + diag.write_failures + diag.reconnect_attempts, 0u);
    // The single reset is the one begin() sends itself; a second would mean that a poll had turned
    // into a reconnect.
    EXPECT_EQ(d.chip.resets(), 1u);
    EXPECT_THAT(d.takeMessages(), IsEmpty());
    // The five 10 ms pauses after the 600 are the polls of a chip that is still silent: 600 + 5 ×
    // 10 = 650, the moment it answers. From the 50 on, the waits are those of a chip that booted
    // in time.
    EXPECT_THAT(d.waitsMs(), ElementsAre(19, 600, 10, 10, 10, 10, 10, 50, 10, 10, 10, 7, 20));
}

// A reset chip answers again before it has initialised (SYS_STATUS 3, then 2): begin() and a
// reconnect, whatever the chip's boot and initialisation times, write nothing before it is idle.
TEST(Begin, AndAReconnectWriteOnlyOnceTheResetChipHasInitialised) {
    struct Case {
        const char* name;
        std::function<void(SimDevice&)> run;
    };
    const Case cases[] = {
        {"begin", [](SimDevice& d) { ASSERT_TRUE(d.impl.begin(OpMode::NDOF)); }},
        {"a reconnect",
         [](SimDevice& d) {
             ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
             d.clearHistory();
             // Enough failures in a row to carry the next register read past its retry and into a
             // reconnect. The counter checked below confirms that this path was really taken.
             d.chip.failNext(3);
             uint8_t mode = 0;
             ASSERT_TRUE(d.impl.read8(reg::OPR_MODE, mode));
             ASSERT_EQ(d.impl.getDiagnostics().reconnect_attempts, 1u);
         }},
    };
    // The pairs lie on both sides of begin()'s fixed waits: a 550 ms boot ends within the 600 ms
    // wait, 650 and 900 ms outlast it, and 300 ms of initialisation outlasts the 50 ms pause that
    // follows.
    for (const auto& [boot, init] :
         {std::pair{550ms, 10ms}, {650ms, 10ms}, {900ms, 10ms}, {650ms, 300ms}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", booting in " << boot.count()
                                            << " ms, initialising in " << init.count() << " ms");
            sim::ChipOptions options;
            options.bootTime = boot;
            options.systemInitTime = init;
            SimDevice d(options);
            // Set before the run so that there is a recorded placement to write back. Finding 0x21
            // in AXIS_MAP_CONFIG at the end shows that it reached the chip after the reset.
            d.impl.setAxisRemap(AxisMapConfig::P3);
            c.run(d);

            const std::vector<sim::Transaction> log = d.chip.transactions();
            // Finds the reset by its bit alone, so a clock source bit such as 0x80 may accompany
            // it. In the reconnect case the history was cleared after begin(), so this is the
            // reconnect's own reset.
            const auto reset = std::find_if(log.begin(), log.end(), [](const sim::Transaction& t) {
                return t.op == sim::Op::Write && t.reg == reg::SYS_TRIGGER && t.bytes.size() == 1 &&
                       (t.bytes[0] & 0x20) != 0;
            });
            ASSERT_NE(reset, log.end());
            // The search starts one past the reset, which is itself a write and would otherwise be
            // found again.
            const auto firstWrite =
                std::find_if(reset + 1, log.end(),
                             [](const sim::Transaction& t) { return t.op == sim::Op::Write; });
            ASSERT_NE(firstWrite, log.end());
            // With a 650 ms boot and 10 ms of system initialisation, for example, nothing may be
            // written until 660 ms plus the peripheral time have passed since the reset.
            EXPECT_GE(firstWrite->time, reset->time + options.bootTime + options.systemInitTime +
                                            options.peripheralInitTime);
            // From the first write on, reads included, the chip must accept every transaction. A
            // setting sent too early would show up here even if a later write repaired it.
            for (auto t = firstWrite; t != log.end(); ++t)
                EXPECT_EQ(t->outcome, sim::Outcome::Ok) << "register " << int(t->reg);
            EXPECT_EQ(d.chip.peek(0, 0x39), 5) << "SYS_STATUS: running the fusion";
            EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
        }
    }
}

// A chip that initialises for longer than begin()'s fixed waits is waited for, up to 500 ms
// beyond them; one that never finishes is a named failure with nothing written.
TEST(Begin, WaitsWhileTheResetChipInitialisesAndNamesAStateItNeverLeaves) {
    struct Case {
        sim::Micros system, peripherals;
        bool ok;
        const char* message;
    };
    // 300 + 150 = 450 ms of initialisation fits in the extra 500 ms, so begin() succeeds. Ten
    // seconds in either phase does not, and the phase that is stuck decides which SYS_STATUS the
    // message names.
    const Case cases[] = {
        {300ms, 150ms, true, nullptr},
        {10s, 20ms, false,
         "BNO055 still initialising after software reset (SYS_STATUS 3: system initialisation)"},
        {10ms, 10s, false,
         "BNO055 still initialising after software reset (SYS_STATUS 2: initialising "
         "peripherals)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system.count());
        sim::ChipOptions options;
        options.systemInitTime = c.system;
        options.peripheralInitTime = c.peripherals;
        SimDevice d(options);
        const detail::Micros start = d.clock.now();
        EXPECT_EQ(d.impl.begin(OpMode::NDOF), c.ok);
        const std::vector<sim::Transaction> log = d.chip.transactions();
        // The whole byte is compared here: no external crystal was chosen, so the reset goes out
        // as exactly 0x20.
        const auto reset = std::find_if(log.begin(), log.end(), [](const sim::Transaction& t) {
            return t.op == sim::Op::Write && t.reg == reg::SYS_TRIGGER &&
                   t.bytes == std::vector<uint8_t>{0x20};
        });
        ASSERT_NE(reset, log.end());
        const auto nextWrite = std::find_if(
            reset + 1, log.end(), [](const sim::Transaction& t) { return t.op == sim::Op::Write; });
        if (c.ok) {
            ASSERT_NE(nextWrite, log.end());
            EXPECT_GE(nextWrite->time, reset->time + options.bootTime + c.system + c.peripherals);
            EXPECT_THAT(d.takeMessages(), IsEmpty());
            EXPECT_EQ(d.chip.peek(0, reg::SYS_STATUS), 5);
        } else {
            // Reaching the end of the log means that the reset was the last write: no setting went
            // to a chip that was not ready for it.
            EXPECT_EQ(nextWrite, log.end());
            EXPECT_THAT(d.takeMessages(), ElementsAre(Message{LogLevel::Error, c.message}));
            // Bounded: the boot wait, then 500 ms of polls.
            EXPECT_LE(d.clock.now() - start, 19ms + 600ms + 500ms + 50ms + 500ms + 20ms);
        }
    }
}

// A sensor whose power-on self-test failed is named; begin() still configures the chip fully
// (a caller may do without that sensor) and returns false.
TEST(Begin, NamesTheSelfTestPartsThatFailedAndStillConfiguresTheChip) {
    struct Case {
        uint8_t failing;
        const char* message;
    };
    // A single message lists all failed parts in a fixed order, separated by commas. 0x0F sets all
    // four bits and so yields all four names.
    const Case cases[] = {
        {sim::kSelfTestMag, "self-test failed: magnetometer"},
        {sim::kSelfTestMag | sim::kSelfTestGyr, "self-test failed: magnetometer, gyroscope"},
        {sim::kSelfTestAcc, "self-test failed: accelerometer"},
        {sim::kSelfTestMcu, "self-test failed: microcontroller"},
        {0x0F, "self-test failed: accelerometer, magnetometer, gyroscope, microcontroller"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        sim::ChipOptions options;
        options.failingSelfTests = c.failing;
        SimDevice d(options);
        d.impl.setAxisRemap(AxisMapConfig::P3);
        // IMUPlus does not use the magnetometer, yet a failed magnetometer still makes begin()
        // return false. The result reports the chip's self-test, not whether the chosen mode can
        // run.
        EXPECT_FALSE(d.impl.begin(OpMode::IMUPlus));
        EXPECT_THAT(d.takeMessages(), ElementsAre(Message{LogLevel::Error, c.message}));
        // Mode and placement are both on the chip, so the configuration ran to its end despite the
        // false result.
        EXPECT_EQ(d.chip.peek(0, reg::OPR_MODE), byte(OpMode::IMUPlus));
        EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    }
}

// A chip reporting a system error after its reset is named by the datasheet's name for the
// code, and nothing is written to it.
TEST(Begin, NamesASystemErrorByItsCode) {
    struct Case {
        uint8_t code;
        const char* message;
    };
    const Case cases[] = {
        {1, "BNO055 system error 1: peripheral initialization error"},
        {2, "BNO055 system error 2: system initialization error"},
        {3, "BNO055 system error 3: self test result failed"},
        {9, "BNO055 system error 9: fusion algorithm configuration error"},
        {10, "BNO055 system error 10: sensor configuration error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        sim::ChipOptions options;
        options.systemError = c.code;
        SimDevice d(options);
        EXPECT_FALSE(d.impl.begin(OpMode::NDOF));
        EXPECT_THAT(d.takeMessages(), ElementsAre(Message{LogLevel::Error, c.message}));
        // OPR_MODE still holds 0, configuration mode, so begin() stopped before its mode write.
        EXPECT_EQ(d.chip.peek(0, reg::OPR_MODE), 0);
    }
}

TEST(Begin, AWrongChipIdIsPolledAHundredTimesAndNothingIsWritten) {
    SimDevice d;
    // The chip answers normally but with a foreign ID. Each poll is a successful read of the wrong
    // value, so neither the retry nor the reconnect path comes into play.
    d.chip.setChipId(0x55);
    EXPECT_FALSE(d.impl.begin(OpMode::NDOF));
    EXPECT_EQ(d.count(sim::Op::Read, reg::CHIP_ID), 100u);
    // Not even the reset may go out: an unknown chip at this address must not be changed.
    EXPECT_THAT(d.writes(), IsEmpty());
    // One 10 ms pause follows each of the 100 polls, the last one included, so giving up takes one
    // second. A retry or a reconnect would add pauses of other lengths and fail the match.
    EXPECT_THAT(d.waitsMs(), ElementsAreArray(std::vector<int>(100, 10)));
    EXPECT_THAT(d.takeMessages(),
                ElementsAre(Message{LogLevel::Error, "BNO055 not detected. Found ID: 0x55"}));
}

TEST(Begin, AChipThatNeverBootsAfterTheResetGivesUpAfterFiftyPolls) {
    SimDevice d;
    // The chip still answers the ID poll before the reset, which is why the 19 and 600 ms waits
    // appear below. It stays silent only once it has been reset.
    d.chip.setNeverBoots(true);
    EXPECT_FALSE(d.impl.begin(OpMode::NDOF));
    // The switch to configuration mode was recorded before the reset and NDOF was never reached,
    // so the handle does not claim a mode that the chip is not in.
    EXPECT_EQ(d.impl.currentMode.load(), OpMode::Config);
    EXPECT_THAT(d.takeMessages(), ElementsAre(kNoResponse));
    // Fifty plain polls 10 ms apart: a booting chip is no bus fault.
    std::vector<int> waits = {19, 600};
    // This overload inserts fifty copies of the value 10, not the two values 50 and 10.
    waits.insert(waits.end(), 50, 10);
    EXPECT_THAT(d.waitsMs(), ElementsAreArray(waits));
    const Diagnostics diag = d.impl.getDiagnostics();
    EXPECT_EQ(diag.read_failures + diag.reconnect_attempts, 0u);
    EXPECT_EQ(d.impl.fd, kTransportOpenFd);  // the bus stays open
}

// One poll takes 5 + 100 + 1000 + 10 = 1115 ms and a hundred of them 111.5 s, which the virtual
// clock passes without real waiting.
TEST(Begin, AnAbsentChipOnAnOpenBusRunsAFullReconnectForEveryPoll) {
    SimDevice d;
    d.chip.setAbsent(true);
    EXPECT_FALSE(d.impl.begin(OpMode::NDOF));
    const Diagnostics diag = d.impl.getDiagnostics();
    // Each of the 100 polls fails on its first try and again on its retry, hence 200. The ID polls
    // made inside the reconnects are not part of this count.
    EXPECT_EQ(diag.read_failures, 200u);
    EXPECT_EQ(diag.reconnect_attempts, 100u);
    // Per poll: 5 ms retry pause, 100 ms before reopening, 100 ID polls of 10 ms, 10 ms.
    EXPECT_EQ(d.clock.totalWaited(), 100 * (5ms + 100ms + 100 * 10ms + 10ms));
    // No read ever succeeded, so the ID reported is 0x00. Only the last message is compared,
    // because the reconnects before it may log messages of their own.
    EXPECT_EQ(d.takeMessages().back(),
              (Message{LogLevel::Error, "BNO055 not detected. Found ID: 0x00"}));
    EXPECT_THAT(d.writes(), IsEmpty());
}

TEST(Begin, FailsWithoutTouchingTheChipWhenTheBusCannotOpen) {
    SimDevice d;
    d.bus->setOpenable(false);
    EXPECT_FALSE(d.impl.begin(OpMode::NDOF));
    // Even the ID poll comes after the bus has opened, so a failed open leaves no trace on the
    // chip.
    EXPECT_TRUE(d.chip.transactions().empty());
    EXPECT_THAT(d.takeMessages(), IsEmpty());  // a transport's failed open is not logged
}

TEST(Reset, RunsBeginAgainWithTheRecordedMode) {
    SimDevice d;
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    // The recorded mode is now AMG although begin() was called with NDOF. reset() must follow the
    // record, not that argument.
    d.impl.setMode(OpMode::AMG);
    d.clearHistory();
    ASSERT_TRUE(d.impl.reset());
    // The reset message must come first; AMG's bring-up then adds its own information message
    // after it.
    EXPECT_EQ(d.takeMessages().front(), (Message{LogLevel::Info, "Performing hardware reset..."}));
    EXPECT_EQ(d.writes().back(), W(reg::OPR_MODE, byte(OpMode::AMG)));
    EXPECT_EQ(d.chip.peek(1, reg::ACC_Config), 0x1D);  // AMG's page-1 settings again

    // After a begin that failed past its mode switch, reset() starts configuration mode.
    SimDevice failed;
    failed.chip.setNeverBoots(true);
    ASSERT_FALSE(failed.impl.begin(OpMode::NDOF));
    // The chip can boot again, so this reset() succeeds. The failed begin() left configuration
    // mode on record, so the last write below is 0x00 and not NDOF's 0x0C.
    failed.chip.setNeverBoots(false);
    failed.clearHistory();
    ASSERT_TRUE(failed.impl.reset());
    EXPECT_EQ(failed.writes().back(), W(reg::OPR_MODE, 0x00));
}

TEST(SetMode, RecordsTheModeAndWaitsForTheSwitch) {
    SimDevice d;
    // Opening the bus sends no configuration, so the lists below hold nothing but the two mode
    // switches.
    d.open();
    d.impl.setMode(OpMode::NDOF);
    d.impl.setMode(OpMode::Config);
    EXPECT_THAT(d.writes(), ElementsAre(W(reg::OPR_MODE, 0x0C), W(reg::OPR_MODE, 0x00)));
    EXPECT_THAT(d.waitsMs(), ElementsAre(7, 19));
    EXPECT_EQ(d.impl.currentMode.load(), OpMode::Config);
}

TEST(ConfigurationWindow, WrapsEachConfigurationWriteAndReturnsToTheRecordedMode) {
    struct Case {
        const char* name;
        std::function<void(Impl&)> change;
        std::vector<Write> own;
    };
    // `own` lists the writes expected between the two mode switches. The clock cases select page 0
    // first, because the same register addresses mean something else on page 1, and differ only in
    // bit 0x80, which chooses the external crystal.
    const Case cases[] = {
        {"axis remap",
         [](Impl& i) { i.setAxisRemap(AxisMapConfig::P5); },
         {W(reg::AXIS_MAP_CONFIG, 0x21)}},
        {"axis sign",
         [](Impl& i) { i.setAxisSign(AxisMapSign::P6); },
         {W(reg::AXIS_MAP_SIGN, 0x07)}},
        {"external crystal",
         [](Impl& i) { i.setExtCrystalUse(true); },
         {W(reg::PAGE_ID, 0x00), W(reg::SYS_TRIGGER, 0x80)}},
        {"internal clock",
         [](Impl& i) { i.setExtCrystalUse(false); },
         {W(reg::PAGE_ID, 0x00), W(reg::SYS_TRIGGER, 0x00)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d;
        ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
        d.clearHistory();
        c.change(d.impl);

        // The axis sign case, for example, expects 0x00 to OPR_MODE, 0x07 to AXIS_MAP_SIGN and
        // 0x0C to OPR_MODE: into configuration mode, the change, and back to NDOF.
        std::vector<Write> expected = {W(reg::OPR_MODE, 0x00)};
        expected.insert(expected.end(), c.own.begin(), c.own.end());
        expected.push_back(W(reg::OPR_MODE, 0x0C));
        EXPECT_THAT(d.writes(), ElementsAreArray(expected));
        // 19 ms to reach configuration mode and 7 ms to leave it. The change in between adds no
        // wait of its own.
        EXPECT_THAT(d.waitsMs(), ElementsAre(19, 7));
        EXPECT_EQ(d.impl.currentMode.load(), OpMode::NDOF);
        // The lists above show what was sent; the outcome shows that the chip was in a state to
        // take it. A setting written outside the window would fail here.
        for (const sim::Transaction& t : d.chip.transactions()) {
            EXPECT_EQ(t.outcome, sim::Outcome::Ok) << "the chip refused a write";
        }
    }

    // This device is opened but not brought up, so configuration mode is still the recorded mode
    // and the window closes by entering it again.
    SimDevice d;
    d.open();
    d.impl.setAxisRemap(AxisMapConfig::P0);  // in configuration mode: back to it, 19 ms
    EXPECT_THAT(d.waitsMs(), ElementsAre(19, 19));
    // The handle keeps each value besides writing it: begin() and a restore take them from here
    // after a reset has wiped the chip.
    EXPECT_EQ(d.impl.axisRemap.load(), 0x21);
    d.impl.setAxisSign(AxisMapSign::P7);
    d.impl.setExtCrystalUse(true);
    EXPECT_EQ(d.impl.axisSign.load(), 0x05);
    EXPECT_TRUE(d.impl.extCrystal.load());
}

// A chip that reset itself since the last look shows configuration mode with its defaults. A
// configuration change made then must not hide the reset by putting the chip back into the
// recorded mode with the rest of the configuration lost: it restores all of it.
TEST(ConfigurationWindow, AChipThatResetItselfGetsTheWholeRecordedConfigurationBack) {
    struct Case {
        const char* name;
        std::function<void(Impl&)> change;
    };
    // Each case goes through a mode write by another route. Asking for the mode already recorded
    // counts too: sending only that mode would make the chip look healthy without its placement.
    const Case cases[] = {
        {"axis sign", [](Impl& i) { i.setAxisSign(AxisMapSign::P6); }},
        {"external crystal", [](Impl& i) { i.setExtCrystalUse(true); }},
        {"low power mode", [](Impl& i) { i.enterLowPowerMode(); }},
        {"the same mode", [](Impl& i) { i.setMode(OpMode::NDOF); }},
        {"another mode", [](Impl& i) { i.setMode(OpMode::IMUPlus); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d;
        ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
        // Set before the reset and touched by none of the cases, so its value can come back only
        // through a restore.
        d.impl.setAxisRemap(AxisMapConfig::P5);
        d.chip.resetNow();
        d.clock.advance(700ms);  // booted again: configuration mode, the defaults
        c.change(d.impl);

        EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21) << "the placement was lost";
        // The chip is compared with the handle's record rather than with constants, so the same
        // checks fit every case: the last one ends in IMUPlus, the others in NDOF.
        EXPECT_EQ(d.chip.effectiveMode(), d.impl.currentMode.load());
        EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_SIGN), d.impl.axisSign.load());
        EXPECT_EQ(d.chip.peek(0, reg::SYS_TRIGGER), d.impl.extCrystal ? 0x80 : 0x00);
        EXPECT_EQ(d.chip.peek(0, reg::PWR_MODE), d.impl.powerMode);
        // Exactly one restore: the reset must be noticed, and the change that follows must not set
        // off a second one.
        EXPECT_EQ(d.impl.getDiagnostics().configurations_restored, 1u);
    }
}

TEST(PowerModes, SuspendThenNormalLeavesTheChipInConfigurationMode) {
    SimDevice d;
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    d.clearHistory();
    d.impl.enterSuspendMode();
    d.impl.enterNormalMode();
    // No mode write precedes the return to normal power: suspending left the chip in configuration
    // mode, where it accepts PWR_MODE directly.
    EXPECT_THAT(d.writes(), ElementsAre(W(reg::OPR_MODE, 0x00), W(reg::PWR_MODE, 0x02),
                                        W(reg::PWR_MODE, 0x00), W(reg::OPR_MODE, 0x00)));
    EXPECT_THAT(d.waitsMs(), ElementsAre(19, 25, 10, 10, 19, 20));
    // Suspending records configuration mode, so waking does not bring NDOF back. A caller who
    // wants the fusion again has to choose its mode.
    EXPECT_EQ(d.impl.currentMode.load(), OpMode::Config);

    // A mode chosen while suspended is the one restored; the chip takes the power mode in
    // configuration mode only, so it goes there first.
    d.impl.enterSuspendMode();
    d.impl.setMode(OpMode::IMUPlus);
    // Choosing a mode must not wake the chip: PWR_MODE still reads 0x02, suspend.
    EXPECT_EQ(d.chip.peek(0, reg::PWR_MODE), 0x02);
    d.clearHistory();
    d.impl.enterNormalMode();
    EXPECT_THAT(d.writes(), ElementsAre(W(reg::OPR_MODE, 0x00), W(reg::PWR_MODE, 0x00),
                                        W(reg::OPR_MODE, 0x08)));
    // 19 ms to reach configuration mode, 10 for the power mode, 7 to enter IMUPlus and a final 20.
    EXPECT_THAT(d.waitsMs(), ElementsAre(19, 10, 7, 20));
    EXPECT_EQ(d.chip.peek(0, reg::PWR_MODE), 0x00);
    EXPECT_EQ(d.chip.effectiveMode(), OpMode::IMUPlus);
    for (const sim::Transaction& t : d.chip.transactions()) {
        EXPECT_EQ(t.outcome, sim::Outcome::Ok) << "the chip refused a write";
    }
}

TEST(PowerModes, LowPowerModeIsEnteredInAConfigurationWindowAndLeftThroughNormalMode) {
    SimDevice d;
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    d.clearHistory();
    d.impl.enterLowPowerMode();
    // Unlike suspend, low power ends in the mode that was running: the window closes with 0x0C and
    // NDOF stays on record.
    EXPECT_THAT(d.writes(), ElementsAre(W(reg::OPR_MODE, 0x00), W(reg::PWR_MODE, 0x01),
                                        W(reg::OPR_MODE, 0x0C)));
    EXPECT_THAT(d.waitsMs(), ElementsAre(19, 10, 7));
    EXPECT_EQ(d.chip.peek(0, reg::PWR_MODE), 0x01);
    EXPECT_EQ(d.chip.effectiveMode(), OpMode::NDOF);
    EXPECT_EQ(d.impl.currentMode.load(), OpMode::NDOF);

    d.clearHistory();
    d.impl.enterNormalMode();
    EXPECT_THAT(d.writes(), ElementsAre(W(reg::OPR_MODE, 0x00), W(reg::PWR_MODE, 0x00),
                                        W(reg::OPR_MODE, 0x0C)));
    EXPECT_EQ(d.chip.peek(0, reg::PWR_MODE), 0x00);
    EXPECT_EQ(d.chip.effectiveMode(), OpMode::NDOF);

    // Out of suspend through normal power, the second write 450 µs after the first.
    d.impl.enterSuspendMode();
    d.clearHistory();
    d.impl.enterLowPowerMode();
    // PWR_MODE goes from 0x02 through 0x00 to 0x01 instead of directly. The closing mode write is
    // 0x00 because suspending had recorded configuration mode.
    EXPECT_THAT(d.writes(), ElementsAre(W(reg::OPR_MODE, 0x00), W(reg::PWR_MODE, 0x00),
                                        W(reg::PWR_MODE, 0x01), W(reg::OPR_MODE, 0x00)));
    const std::vector<sim::Transaction> log = d.chip.transactions();
    // This guards the indexing below and shows that nothing else was sent, not even a read.
    // Entries 1 and 2 are therefore the two power mode writes.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2].time - log[1].time, 450us);
    EXPECT_EQ(d.chip.peek(0, reg::PWR_MODE), 0x01);
    for (const sim::Transaction& t : log)
        EXPECT_EQ(t.outcome, sim::Outcome::Ok) << "the chip refused a write";
}

TEST(PowerModes, InTheSlowPowerModesEveryAccessAfterAWriteWaits450us) {
    struct Case {
        const char* name;
        std::function<void(Impl&)> enter;
        bool slow;
    };
    // Normal power is the counterexample: there the 450 µs pause must not appear at all, so the
    // driver does not slow down every write regardless of the power mode.
    const Case cases[] = {
        {"normal", [](Impl&) {}, false},
        {"low power", [](Impl& impl) { impl.enterLowPowerMode(); }, true},
        {"suspend", [](Impl& impl) { impl.enterSuspendMode(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d;
        ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
        c.enter(d.impl);
        d.clearHistory();
        // Back-to-back writes of page-1 settings, then reads.
        InterruptConfig config;
        // Enabling both kinds of motion makes the driver write a run of page-1 registers back to
        // back, which is where a missing pause would show.
        config.anyMotion.enabled = config.noMotion.enabled = true;
        ASSERT_TRUE(d.impl.setInterruptConfig(config));
        InterruptConfig back;
        // Reading the settings back adds the other pairing, a read that follows a write.
        ASSERT_TRUE(d.impl.getInterruptConfig(back));

        const std::vector<sim::Transaction> log = d.chip.transactions();
        // Without a minimum length the loop below could pass by having nothing to compare.
        ASSERT_GT(log.size(), 8u);
        for (size_t i = 1; i < log.size(); ++i) {
            EXPECT_EQ(log[i].outcome, sim::Outcome::Ok) << "transaction " << i;
            // Only the time after a write matters: two reads may follow each other at once, even
            // in the slow power modes.
            if (c.slow && log[i - 1].op == sim::Op::Write) {
                EXPECT_GE(log[i].time - log[i - 1].time, 450us) << "transaction " << i;
            }
        }
        const std::vector<detail::Micros> waits = d.clock.waits();
        // Counts the pauses of exactly 450 µs that the driver asked for. The loop above measures
        // gaps on the chip's side, which longer waits would satisfy as well.
        const auto gaps = std::count(waits.begin(), waits.end(), 450us);
        if (c.slow) {
            EXPECT_GE(gaps, 8) << "the page-1 writes follow each other";
        } else {
            EXPECT_EQ(gaps, 0);
        }
        EXPECT_EQ(d.impl.getDiagnostics().write_failures, 0u);
    }
}

TEST(PowerModes, ARestoreEntersTheRecordedPowerModeAgain) {
    SimDevice d;
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    d.impl.enterLowPowerMode();
    d.chip.resetNow();  // a brown-out: normal power, configuration mode
    d.clock.advance(700ms);
    // Marks the configuration as lost by hand, so the test covers the restore itself and not how a
    // reset is detected.
    d.impl.restorePending = true;
    uint8_t mode = 0;
    // The restore runs before the read is answered. The value is therefore NDOF's 0x0C and not the
    // 0x00 that the reset left in the register.
    ASSERT_TRUE(d.impl.read8(reg::OPR_MODE, mode));
    EXPECT_EQ(mode, 0x0C);
    EXPECT_EQ(d.chip.peek(0, reg::PWR_MODE), 0x01);
    EXPECT_EQ(d.chip.effectiveMode(), OpMode::NDOF);
    EXPECT_EQ(d.impl.getDiagnostics().write_failures, 0u);
}

// Asleep, the fusion's outputs hold while the accelerometer follows the body, so acceleration
// is no longer linear acceleration + gravity: that is no sign of a garbled frame.
TEST(PowerModes, AsleepInLowPowerModeReadoutsHoldTheOtherSensorsAndCountNothingInconsistent) {
    SimDevice d;  // turning slowly, rocking
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    InterruptConfig config;
    config.noMotion.enabled = true;
    config.noMotion.threshold = 19.5f;  // the slow turn counts as still
    config.noMotion.duration = 1.0f;
    config.anyMotion.threshold = 19.5f;  // and never wakes it
    ASSERT_TRUE(d.impl.setInterruptConfig(config));
    d.impl.enterLowPowerMode();
    // Twice the 1 s without motion that the settings ask for, so the chip is asleep before the
    // first reading.
    d.clock.advance(2s);

    std::optional<BNO055::AllData> first;
    bool accelMoved = false;
    for (int i = 0; i < 100; ++i) {
        const std::optional<BNO055::AllData> data = d.impl.readAllData();
        ASSERT_TRUE(data) << "read " << i;
        // The first reading is the reference: the gyroscope and quaternion values must equal it in
        // every later one.
        if (!first) first = data;
        EXPECT_EQ(data->gyro.z, first->gyro.z) << "read " << i;
        EXPECT_EQ(data->quat.w, first->quat.w) << "read " << i;
        // One differing sample is enough and is then remembered. Without this check, a chip whose
        // outputs had all stopped would pass the test too.
        accelMoved = accelMoved || data->accel.x != first->accel.x;
        d.clock.advance(10ms);
    }
    EXPECT_TRUE(accelMoved);
    EXPECT_EQ(d.impl.getDiagnostics().inconsistent_frames, 0u);
}

TEST(GetMode, ReadsTheChipNotTheRecordedMode) {
    SimDevice d;
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    // Changes the register behind the driver's back, so the chip (0x05) and the record (NDOF)
    // disagree and the result shows which of them getMode() reads.
    d.chip.poke(0, reg::OPR_MODE, 0x05);
    EXPECT_EQ(d.impl.getMode(), OpMode::AccGyro);
    EXPECT_EQ(d.impl.currentMode.load(), OpMode::NDOF);

    d.chip.setAbsent(true);
    // The exception is caught by hand because its text is checked as well as its type.
    try {
        d.impl.getMode();
        FAIL() << "expected IMUError";
    } catch (const IMUError& e) {
        EXPECT_STREQ(e.what(), "Failed to get OPR_MODE");
    }
    EXPECT_EQ(d.impl.getDiagnostics().reconnect_attempts, 1u);  // after retries and reconnect
}

TEST(PublicHandle, BringsUpTheChipAndRoutesMessagesToItsLogger) {
    sim::VirtualClock clock;
    sim::ScopedDriverClock installed(clock);
    sim::Chip chip(clock, quickBootChip());
    BNO055 imu(std::make_unique<sim::ChipTransport>(chip));
    std::vector<Message> messages;
    // The text is copied into a string because a string_view is only a view, and its characters
    // may be gone once the logger returns.
    imu.setLogger([&](LogLevel l, std::string_view m) { messages.push_back({l, std::string(m)}); });

    ASSERT_TRUE(imu.begin());  // NDOF by default
    EXPECT_EQ(imu.getMode(), OpMode::NDOF);
    imu.setAxisRemap(AxisMapConfig::P2);
    imu.setAxisSign(AxisMapSign::P2);
    imu.setExtCrystalUse(true);
    imu.setMode(OpMode::AMG);
    EXPECT_EQ(chip.peek(0, reg::AXIS_MAP_SIGN), 0x06);
    EXPECT_EQ(chip.effectiveMode(), OpMode::AMG);
    imu.enterSuspendMode();
    imu.enterNormalMode();
    // As on the private state, waking from suspend ends in configuration mode and not in the AMG
    // chosen before.
    EXPECT_EQ(imu.getMode(), OpMode::Config);
    EXPECT_TRUE(imu.reset());
    EXPECT_EQ(imu.getDiagnostics().reconnect_attempts, 0u);

    // The handle has worked until now. The new ID shows that begin() identifies the chip afresh on
    // every call instead of trusting an earlier success.
    chip.setChipId(0x12);
    EXPECT_FALSE(imu.begin(OpMode::NDOF));
    EXPECT_EQ(messages.back(), (Message{LogLevel::Error, "BNO055 not detected. Found ID: 0x12"}));
}

TEST(Begin, ReportsFailureWhenAWriteOfItsSequenceDoesNotLand) {
    struct Case {
        uint8_t page, reg;
        OpMode mode;
        const char* name;
    };
    // ACC_Config lies on page 1 and is written only on the way into AMG, so that case needs a mode
    // of its own. The others fail on page 0 whatever the mode.
    const Case cases[] = {
        {0, reg::OPR_MODE, OpMode::NDOF, "OPR_MODE"},
        {0, reg::PWR_MODE, OpMode::NDOF, "PWR_MODE"},
        {0, reg::UNIT_SEL, OpMode::NDOF, "UNIT_SEL"},
        {1, reg::ACC_Config, OpMode::AMG, "ACC_Config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d;
        // ~0u is the largest unsigned count, so every retry fails as well. With a small count a
        // later attempt could land and begin() would succeed.
        d.chip.failWritesTo(c.page, c.reg, ~0u);  // the chip answers reads only there
        EXPECT_FALSE(d.impl.begin(c.mode));
        EXPECT_EQ(
            d.takeMessages().back(),
            (Message{LogLevel::Error,
                     std::string("BNO055 initialisation failed: could not write ") + c.name}));
    }
}

TEST(Begin, WritesTheRecordedPlacementAndClockSourceBeforeEnteringTheMode) {
    SimDevice d{quickBootChip()};
    d.open();
    d.impl.setAxisRemap(AxisMapConfig::P0);
    d.impl.setAxisSign(AxisMapSign::P6);
    d.impl.setExtCrystalUse(true);
    // The setters have already written these values once. Clearing the log leaves only what
    // begin() sends, and it has to send them again because its reset wipes them.
    d.clearHistory();
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    // Against the default sequence, the clock source becomes 0x80 in the same place and two
    // placement writes are added before the mode. Each of these brings a 10 ms wait, so there are
    // five of them below instead of three.
    EXPECT_THAT(d.writes(),
                ElementsAre(W(reg::OPR_MODE, 0x00), W(reg::SYS_TRIGGER, 0x20),
                            W(reg::PWR_MODE, 0x00), W(reg::PAGE_ID, 0x00), W(reg::UNIT_SEL, 0x00),
                            W(reg::SYS_TRIGGER, 0x80), W(reg::AXIS_MAP_CONFIG, 0x21),
                            W(reg::AXIS_MAP_SIGN, 0x07), W(reg::OPR_MODE, 0x0C)));
    EXPECT_THAT(d.waitsMs(), ElementsAre(19, 600, 50, 10, 10, 10, 10, 10, 7, 20));
    EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_SIGN), 0x07);
    EXPECT_EQ(d.chip.peek(0, reg::SYS_TRIGGER), 0x80);
    EXPECT_EQ(d.chip.effectiveMode(), OpMode::NDOF);
    for (const sim::Transaction& t : d.chip.transactions()) {
        EXPECT_EQ(t.outcome, sim::Outcome::Ok) << "the chip refused a write";
    }
}

// Configuration changes from several threads, including the automatic save on a reader's
// thread, are whole sequences: the chip ends as the last call asked, every round. Real time, so
// the sequences' waits really overlap.
TEST(Sequences, ConfigurationChangesRacingEachOtherEndAsTheLastCallAsked) {
    // Members are built in this order: the clock before the chip that runs on it, and the chip
    // before the transport that refers to it. No virtual clock is installed for the driver here,
    // so its waits take real time.
    struct RealTimeDevice {
        sim::SystemClock clock;
        sim::Chip chip{clock};
        Impl impl{BusType::I2C, BNO055::UARTConfig{}, 0, "",
                  std::make_unique<sim::ChipTransport>(chip)};
        RealTimeDevice() {
            impl.logger = [](LogLevel, std::string_view) {};
            // Setting the mode without begin() starts a round in NDOF while sparing it the 600 ms
            // reset wait. With 6 × 12 + 6 = 78 rounds in the first loop, that matters in real
            // time.
            impl.setMode(OpMode::NDOF);
        }
    };
    struct Change {
        const char* name;
        int rounds;
        std::function<void(Impl&)> call;
        std::function<void(RealTimeDevice&)> check;  // what the chip holds afterwards
    };
    // The bytes run from 0x40 to 0x55 and are all different, so a swapped, missing or repeated
    // byte shows in the comparison.
    const std::array<uint8_t, 22> offsets = [] {
        std::array<uint8_t, 22> o{};
        for (size_t i = 0; i < o.size(); ++i)
            o[i] = static_cast<uint8_t>(0x40 + i);
        return o;
    }();
    // Builds a check that looks at the mode in three places: the chip's register, the handle's
    // record and a read through the driver. The inner function captures `m` by value because it is
    // called after the outer one has returned.
    auto mode = [](OpMode m) {
        return [m](RealTimeDevice& d) {
            EXPECT_EQ(d.chip.modeRegister(), static_cast<uint8_t>(m));
            EXPECT_EQ(d.impl.currentMode.load(), m);
            EXPECT_EQ(d.impl.getMode(), m);
        };
    };
    const Change changes[] = {
        {"setMode", 12, [](Impl& i) { i.setMode(OpMode::AMG); }, mode(OpMode::AMG)},
        {"setAxisRemap", 12, [](Impl& i) { i.setAxisRemap(AxisMapConfig::P0); },
         [&](RealTimeDevice& d) {
             mode(OpMode::NDOF)(d);
             EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
         }},
        {"setAxisSign", 12, [](Impl& i) { i.setAxisSign(AxisMapSign::P6); },
         [&](RealTimeDevice& d) {
             mode(OpMode::NDOF)(d);
             EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_SIGN), 0x07);
         }},
        {"setExtCrystalUse", 12, [](Impl& i) { i.setExtCrystalUse(true); },
         [&](RealTimeDevice& d) {
             mode(OpMode::NDOF)(d);
             EXPECT_EQ(d.chip.peek(0, reg::SYS_TRIGGER), 0x80);
         }},
        {"setSensorOffsets", 12, [&](Impl& i) { i.setSensorOffsets(offsets); },
         [&](RealTimeDevice& d) {
             mode(OpMode::NDOF)(d);
             EXPECT_EQ(d.chip.offsets(), offsets);
         }},
        {"getSensorOffsets", 12,
         [](Impl& i) {
             std::array<uint8_t, 22> out;
             EXPECT_TRUE(i.getSensorOffsets(out));
         },
         mode(OpMode::NDOF)},
        {"begin", 6, [](Impl& i) { EXPECT_TRUE(i.begin(OpMode::IMUPlus)); }, mode(OpMode::IMUPlus)},
    };
    const std::string path = "/tmp/orvane-race-" + std::to_string(::getpid()) + ".bin";
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(round);
            RealTimeDevice d;
            d.impl.enableAutoCalibration(path);
            // 0xFF puts all four two-bit calibration levels at 3, fully calibrated, so the
            // automatic check below has something to save.
            d.chip.setCalibrationStatus(0xFF);
            // The automatic save, as the async reader runs it, and the caller's change a
            // little later, while the save holds the chip in configuration mode.
            std::thread saver([&] { d.impl.autoCalibrationCheck(); });
            // Each round starts the change 1 ms later. Twelve rounds cover 0 to 11 ms, all within
            // the 19 ms that a switch to configuration mode takes.
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 30));
            c.call(d.impl);
            // The save must have ended before the checks, and its thread before `d`, which it uses
            // by reference, is destroyed.
            saver.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));  // the last switch
            c.check(d);
        }
    }
    std::remove(path.c_str());

    // Two callers: whichever change comes second, both end up on the chip.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        RealTimeDevice d;
        std::thread other([&] { d.impl.setAxisRemap(AxisMapConfig::P0); });
        // Twenty rounds shift the second call from 0 to 19 ms, across the whole wait in which the
        // other thread's window enters configuration mode.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 20));
        d.impl.setMode(OpMode::AMG);
        other.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // Neither call may undo the other: closing the remap window must not bring NDOF back over
        // AMG, and the mode change must not cost the placement.
        EXPECT_EQ(d.chip.modeRegister(), static_cast<uint8_t>(OpMode::AMG));
        EXPECT_EQ(d.impl.getMode(), OpMode::AMG);
        EXPECT_EQ(d.chip.peek(0, reg::AXIS_MAP_CONFIG), 0x21);
    }
}

TEST(Probe, AnswersWithinASecondWithoutRetryingCountingOrResetting) {
    struct Case {
        const char* name;
        std::function<void(SimDevice&)> setUp;
        std::optional<uint8_t> id;
        int waitedMs;
    };
    // The totals follow from 100 ms between polls: two failures cost 2 × 100 = 200, and a chip
    // that boots in 650 ms is first heard at 700. Silence and a foreign ID both use up the full
    // second, but the foreign ID is still returned.
    const Case cases[] = {
        {"a BNO055", [](SimDevice&) {}, 0xA0, 0},
        {"nothing at the address", [](SimDevice& d) { d.chip.setAbsent(true); }, std::nullopt,
         1000},
        {"another chip", [](SimDevice& d) { d.chip.setChipId(0x55); }, 0x55, 1000},
        {"a chip still booting", [](SimDevice& d) { d.chip.resetNow(); }, 0xA0, 700},
        {"transient failures", [](SimDevice& d) { d.chip.failNext(2); }, 0xA0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d;
        c.setUp(d);
        EXPECT_EQ(d.impl.probe(), c.id);
        EXPECT_EQ(d.clock.totalWaited(), std::chrono::milliseconds(c.waitedMs));
        // A probe only looks: whatever the case, it sends nothing but reads of CHIP_ID, so it
        // cannot disturb a chip that is in use or of another kind.
        for (const sim::Transaction& t : d.chip.transactions()) {
            EXPECT_EQ(t.op, sim::Op::Read);
            EXPECT_EQ(t.reg, reg::CHIP_ID);
        }
        const Diagnostics diag = d.impl.getDiagnostics();
        EXPECT_EQ(diag.read_failures + diag.write_failures + diag.reconnect_attempts, 0u);
        EXPECT_THAT(d.takeMessages(), IsEmpty());
        EXPECT_LE(d.chip.resets(), 1u);  // only the case's own reset
    }

    // With no bus to poll, the probe gives up at once instead of spending its second.
    SimDevice closed;
    closed.bus->setOpenable(false);
    EXPECT_EQ(closed.impl.probe(), std::nullopt);
    EXPECT_EQ(closed.clock.totalWaited(), std::chrono::milliseconds(0));
}

TEST(Close, StopsTheReadersAndClosesTheBusAndTheHandleStaysUsable) {
    SimHandle h;
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    // Atomic because the callback counts on the reader's thread while the test reads the value on
    // its own.
    std::atomic<int> delivered{0};
    ASSERT_TRUE(h.imu.startAsyncReading(100, [&](const BNO055::AllData&) { ++delivered; }));
    eventually([&] { return delivered >= 3; });
    h.imu.close();
    const int stopped = delivered;
    EXPECT_FALSE(h.bus->isOpen());
    // Exactly one close: stopping the reader and closing the handle must not each close the bus.
    EXPECT_EQ(h.bus->closes(), 1u);
    EXPECT_EQ(delivered, stopped);
    // The next access opens the bus again; the recorded mode is still known.
    EXPECT_EQ(h.imu.getMode(), OpMode::NDOF);
    EXPECT_TRUE(h.bus->isOpen());
}
