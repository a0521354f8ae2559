// Calibration: status decoding, offset sequences and their cache, calibration files (including
// saves that fail part-way) and automatic calibration.
#include "sim_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace orvane;
using namespace orvane::test;
using testing::ElementsAre;
using testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

using Block = std::array<uint8_t, 22>;

Block pattern(uint8_t seed) {
    Block b;
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// A scratch directory removed with the test.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/orvane-cal-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(path), {}));
    }
};

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A chip in NDOF whose offset registers hold `offsets`.
void calibratedChip(SimHandle& h, const Block& offsets) {
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    for (size_t i = 0; i < offsets.size(); ++i) {
        h.chip.poke(0, static_cast<uint8_t>(reg::ACC_OFFSET_X_LSB + i), offsets[i]);
    }
    h.clearHistory();
}

std::vector<uint8_t> bytes(const Block& b) {
    return {b.begin(), b.end()};
}

}  // namespace

TEST(CalibrationStatus, DecodesTheFourLevelsFromCalibStat) {
    struct Case {
        uint8_t calibStat;
        uint8_t sys, gyro, accel, mag;
        bool full;
    };
    const Case cases[] = {
        {0xFF, 3, 3, 3, 3, true},
        {0xE4, 3, 2, 1, 0, false},
        {0x3F, 0, 3, 3, 3, false},  // the system level counts too
        {0x00, 0, 0, 0, 0, false},
    };
    SimHandle h;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.calibStat));
        h.chip.setCalibrationStatus(c.calibStat);
        const CalibrationStatus s = h.imu.getCalibrationStatus();
        EXPECT_EQ(s.sys, c.sys);
        EXPECT_EQ(s.gyro, c.gyro);
        EXPECT_EQ(s.accel, c.accel);
        EXPECT_EQ(s.mag, c.mag);
        EXPECT_EQ(s.isFullyCalibrated(), c.full);
    }
    h.chip.setAbsent(true);
    try {
        h.imu.getCalibrationStatus();
        FAIL() << "expected IMUError";
    } catch (const IMUError& e) {
        EXPECT_STREQ(e.what(), "Failed to get calibration status");
    }
}

TEST(SensorOffsets, AreReadInConfigurationModeAndTheModeIsRestored) {
    struct Case {
        OpMode mode;
        std::vector<int> waits;
    };
    for (const Case& c : {Case{OpMode::NDOF, {19, 25, 7}}, Case{OpMode::Config, {19, 25, 19}}}) {
        SCOPED_TRACE(int(c.mode));
        SimHandle h;
        const Block offsets = pattern(1);
        calibratedChip(h, offsets);
        h.imu.setMode(c.mode);
        h.clearHistory();

        Block out{};
        ASSERT_TRUE(h.imu.getSensorOffsets(out));
        EXPECT_EQ(out, offsets);
        const auto log = h.chip.transactions();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].reg, reg::OPR_MODE);
        EXPECT_EQ(log[0].bytes, std::vector<uint8_t>{0x00});
        EXPECT_EQ(log[1].op, sim::Op::Read);
        EXPECT_EQ(log[1].reg, reg::ACC_OFFSET_X_LSB);
        EXPECT_EQ(log[1].bytes.size(), 22u);
        EXPECT_EQ(log[1].time - log[0].time, std::chrono::milliseconds(19 + 25));
        EXPECT_EQ(log[2].reg, reg::OPR_MODE);
        EXPECT_EQ(log[2].bytes, std::vector<uint8_t>{static_cast<uint8_t>(c.mode)});
        EXPECT_THAT(h.waitsMs(), testing::ElementsAreArray(c.waits));
        EXPECT_EQ(h.chip.effectiveMode(), c.mode);
    }
}

TEST(SensorOffsets, TheOffsetsRecordFormIsUntouchedOnFailure) {
    SimHandle h;
    calibratedChip(h, pattern(0));
    Offsets o;
    ASSERT_TRUE(h.imu.getSensorOffsets(o));
    EXPECT_EQ(o.accelOffsetX, 0x0700);  // bytes 0x00, 0x07

    Offsets untouched;
    untouched.magRadius = 1234;
    h.chip.setAbsent(true);
    EXPECT_FALSE(h.imu.getSensorOffsets(untouched));
    EXPECT_EQ(untouched.magRadius, 1234);
    EXPECT_EQ(untouched.accelOffsetX, 0);
}

TEST(SensorOffsets, AreWrittenInConfigurationModeAndLandOnTheChip) {
    SimHandle h;
    calibratedChip(h, Block{});
    const Block offsets = pattern(9);
    Offsets record;
    std::memcpy(&record, offsets.data(), sizeof record);
    h.imu.setSensorOffsets(record);

    EXPECT_THAT(h.writes(),
                ElementsAre(W(reg::OPR_MODE, 0x00), Write{0, reg::ACC_OFFSET_X_LSB, bytes(offsets)},
                            W(reg::OPR_MODE, 0x0C)));
    EXPECT_THAT(h.waitsMs(), ElementsAre(19, 25, 7));
    EXPECT_EQ(h.chip.offsets(), offsets);  // the chip accepted them: the window was open
    EXPECT_EQ(h.chip.effectiveMode(), OpMode::NDOF);
}

TEST(SensorOffsets, AFailedWriteStillRestoresTheModeAndAReconnectWritesTheCachedOffsets) {
    SimHandle h;
    calibratedChip(h, Block{});
    const Block offsets = pattern(3);
    h.chip.setAbsent(true);
    h.imu.setSensorOffsets(offsets);

    // The mode write back to NDOF was still issued, after the failed offsets write.
    const auto log = h.chip.transactions();
    auto attempted = [&](uint8_t r, std::vector<uint8_t> b) {
        return std::find_if(log.begin(), log.end(), [&](const sim::Transaction& t) {
            return t.op == sim::Op::Write && t.reg == r && t.bytes == b;
        });
    };
    const auto offsetsWrite = attempted(reg::ACC_OFFSET_X_LSB, bytes(offsets));
    const auto modeWrite = attempted(reg::OPR_MODE, {0x0C});
    ASSERT_NE(offsetsWrite, log.end());
    ASSERT_NE(modeWrite, log.end());
    EXPECT_LT(offsetsWrite, modeWrite);
    EXPECT_GT(h.imu.getDiagnostics().write_failures, 0u);

    // The chip comes back from a power cycle with no calibration; the next failing access
    // reconnects and restores the offsets the handle kept.
    h.chip.setAbsent(false);
    h.chip.resetNow();
    h.clock.advance(std::chrono::seconds(1));
    h.chip.failNext(3);
    EXPECT_EQ(h.imu.getMode(), OpMode::NDOF);
    EXPECT_EQ(h.chip.offsets(), offsets);
}

TEST(CalibrationFile, SavesExactlyTheOffsetsAndLoadsThemBack) {
    TempDir dir;
    const std::string path = dir.file("cal.bin");
    SimHandle h;
    const Block offsets = pattern(5);
    calibratedChip(h, offsets);

    ASSERT_TRUE(h.imu.saveCalibrationFile(path));
    EXPECT_EQ(readFile(path), bytes(offsets));
    EXPECT_EQ(h.takeMessages().back(),
              (Message{LogLevel::Info, "Successfully saved calibration to: " + path}));
    EXPECT_EQ(dir.entries(), 1u);  // no temporary file left behind

    SimHandle fresh;
    calibratedChip(fresh, Block{});
    ASSERT_TRUE(fresh.imu.loadCalibrationFile(path));
    EXPECT_THAT(fresh.writes(),
                ElementsAre(W(reg::OPR_MODE, 0x00), Write{0, reg::ACC_OFFSET_X_LSB, bytes(offsets)},
                            W(reg::OPR_MODE, 0x0C)));
    EXPECT_EQ(fresh.chip.offsets(), offsets);
    EXPECT_EQ(fresh.takeMessages().back(),
              (Message{LogLevel::Info, "Successfully loaded calibration from: " + path}));
}

TEST(CalibrationFile, LoadingRejectsShortFilesAndUsesTheFirst22Bytes) {
    TempDir dir;
    struct Case {
        size_t size;
        bool ok;
    };
    for (const Case c : {Case{0, false}, Case{21, false}, Case{22, true}, Case{30, true}}) {
        SCOPED_TRACE(c.size);
        const std::string path = dir.file("cal.bin");
        std::vector<uint8_t> content(c.size);
        for (size_t i = 0; i < c.size; ++i)
            content[i] = static_cast<uint8_t>(0x40 + i);
        writeFile(path, content);

        SimHandle h;
        calibratedChip(h, Block{});
        EXPECT_EQ(h.imu.loadCalibrationFile(path), c.ok);
        if (c.ok) {
            EXPECT_EQ(bytes(h.chip.offsets()),
                      std::vector<uint8_t>(content.begin(), content.begin() + 22));
        } else {
            EXPECT_THAT(h.writes(), IsEmpty());
            EXPECT_THAT(
                h.takeMessages(),
                ElementsAre(Message{LogLevel::Error,
                                    "Invalid calibration file size (expected 22 bytes): " + path}));
        }
    }

    SimHandle h;
    const std::string missing = dir.file("missing.bin");
    EXPECT_FALSE(h.imu.loadCalibrationFile(missing));
    EXPECT_THAT(h.takeMessages(),
                ElementsAre(Message{LogLevel::Error,
                                    "Failed to open calibration file for reading: " + missing}));
}

TEST(CalibrationFile, AFailedSaveNeverDamagesTheExistingFile) {
    TempDir dir;
    const std::string path = dir.file("cal.bin");
    const std::vector<uint8_t> old = bytes(pattern(100));

    {
        SCOPED_TRACE("bus failing: offsets cannot be read");
        writeFile(path, old);
        SimHandle h;
        calibratedChip(h, pattern(1));
        h.chip.setAbsent(true);
        EXPECT_FALSE(h.imu.saveCalibrationFile(path));
        EXPECT_EQ(readFile(path), old);
        EXPECT_EQ(h.takeMessages().back(),
                  (Message{LogLevel::Warning,
                           "Failed to retrieve offsets. Sensor might not be configured."}));
    }
    {
        SCOPED_TRACE("missing directory");
        SimHandle h;
        calibratedChip(h, pattern(1));
        const std::string nowhere = dir.file("no/such/dir/cal.bin");
        EXPECT_FALSE(h.imu.saveCalibrationFile(nowhere));
        EXPECT_EQ(
            h.takeMessages().back(),
            (Message{LogLevel::Error, "Failed to open calibration file for writing: " + nowhere}));
    }
    {
        SCOPED_TRACE("the write fails part-way");
        writeFile(path, old);
        SimHandle h;
        calibratedChip(h, pattern(1));
        // Files of this process may not grow past 10 bytes: the 22-byte write is cut short.
        struct rlimit saved;
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 10;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool ok = h.imu.saveCalibrationFile(path);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);

        EXPECT_FALSE(ok);
        EXPECT_EQ(readFile(path), old);
        EXPECT_EQ(dir.entries(), 1u);  // the partial temporary file was removed
        EXPECT_EQ(h.takeMessages().back(),
                  (Message{LogLevel::Error, "Failed to write calibration file: " + path}));
    }
}

TEST(CalibrationFile, ReplacingKeepsTheFilesPermissionsAndSymbolicLinks) {
    TempDir dir;
    const std::string real = dir.file("real.bin");
    const std::string link = dir.file("link.bin");
    writeFile(real, std::vector<uint8_t>(22, 0xAA));
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    fs::create_symlink(real, link);

    SimHandle h;
    const Block offsets = pattern(2);
    calibratedChip(h, offsets);
    ASSERT_TRUE(h.imu.saveCalibrationFile(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), bytes(offsets));
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(AutoCalibration, BeginLoadsTheFileAndAMissingFileDoesNotFailBringUp) {
    TempDir dir;
    const std::string path = dir.file("auto.bin");
    SimHandle h;
    h.imu.enableAutoCalibration(path);
    EXPECT_TRUE(h.imu.begin(OpMode::NDOF));  // no file yet
    EXPECT_EQ(h.takeMessages().back(),
              (Message{LogLevel::Error, "Failed to open calibration file for reading: " + path}));

    const Block offsets = pattern(4);
    writeFile(path, bytes(offsets));
    EXPECT_TRUE(h.imu.begin(OpMode::NDOF));
    EXPECT_EQ(h.chip.offsets(), offsets);
    EXPECT_EQ(h.chip.effectiveMode(), OpMode::NDOF);

    h.imu.disableAutoCalibration();
    h.clearHistory();
    EXPECT_TRUE(h.imu.begin(OpMode::NDOF));
    EXPECT_EQ(h.count(sim::Op::Write, reg::ACC_OFFSET_X_LSB), 0u);
}

TEST(AutoCalibration, SavesOnceWhenTheChipFirstReportsFullCalibration) {
    TempDir dir;
    const std::string path = dir.file("auto.bin");
    SimDevice d;
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    const Message announce{LogLevel::Info,
                           "Sensor fully calibrated. Auto-saving calibration offsets..."};

    d.impl.autoCalibrationCheck();  // disabled: not even a status read
    EXPECT_EQ(d.count(sim::Op::Read, reg::CALIB_STAT), 0u);

    {
        std::lock_guard<std::mutex> lock(d.impl.autoCalibrationMutex);
        d.impl.autoCalibrationPath = path;
    }
    d.impl.autoCalibrationEnabled = true;
    d.chip.setCalibrationStatus(0xFE);  // magnetometer at 2
    d.takeMessages();
    d.impl.autoCalibrationCheck();
    EXPECT_THAT(d.takeMessages(), IsEmpty());
    EXPECT_FALSE(fs::exists(path));

    d.chip.setCalibrationStatus(0xFF);
    d.impl.autoCalibrationCheck();
    d.impl.autoCalibrationCheck();
    d.impl.autoCalibrationCheck();
    const auto messages = d.takeMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), announce), 1);
    EXPECT_TRUE(d.impl.autoCalibrationSaved.load());
    EXPECT_EQ(readFile(path).size(), 22u);

    // begin() re-arms the save (after loading the file it just wrote).
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    EXPECT_FALSE(d.impl.autoCalibrationSaved.load());
    d.takeMessages();
    d.impl.autoCalibrationCheck();
    EXPECT_EQ(d.takeMessages().front(), announce);
}

TEST(AutoCalibration, ASaveThatKeepsFailingIsRetriedAfterAWaitThatDoublesUpToFiveMinutes) {
    SimDevice d;
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    const std::string unwritable = "/nonexistent-dir/auto.bin";
    d.impl.enableAutoCalibration(unwritable);
    d.chip.setCalibrationStatus(0xFF);
    const Message announce{LogLevel::Info,
                           "Sensor fully calibrated. Auto-saving calibration offsets..."};
    const Message error{LogLevel::Error,
                        "Failed to open calibration file for writing: " + unwritable};

    // A check every 100 ms for 20 minutes, as a reader would make them: note when saves start.
    auto attempts = [&](std::chrono::seconds span) {
        std::vector<double> at;
        const auto end = d.clock.now() + span;
        while (d.clock.now() < end) {
            const double t = std::chrono::duration<double>(d.clock.now()).count();
            d.impl.autoCalibrationCheck();
            const auto messages = d.takeMessages();
            if (!messages.empty()) {
                EXPECT_THAT(messages, ElementsAre(announce, error));  // one error per attempt
                at.push_back(t);
            }
            d.clock.advance(100ms);
        }
        return at;
    };
    d.takeMessages();
    const std::vector<double> at = attempts(std::chrono::seconds(20 * 60));
    ASSERT_EQ(at.size(), 8u);
    const double waits[] = {10, 20, 40, 80, 160, 300, 300};
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        SCOPED_TRACE(i);
        // The wait runs from the end of the failed save (about 51 ms of mode switches).
        EXPECT_GE(at[i + 1] - at[i], waits[i]);
        EXPECT_LE(at[i + 1] - at[i], waits[i] + 0.2);
    }
    EXPECT_FALSE(d.impl.autoCalibrationSaved.load());

    // A new path is tried at once, and a save that succeeds ends the waiting.
    TempDir dir;
    d.impl.enableAutoCalibration(dir.file("auto.bin"));
    d.impl.autoCalibrationCheck();
    EXPECT_TRUE(d.impl.autoCalibrationSaved.load());
    EXPECT_EQ(d.impl.autoSaveRetryAtUs.load(), 0);
}
