// Calibration: status decoding, offset sequences and their cache, calibration files (including
// saves that fail part-way) and automatic calibration.
#include "internal/unique_fd.hpp"
#include "src/file_io.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/hooked_clock.hpp"
#include "tests/support/sim_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using testing::ElementsAre;
using testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

using Block = std::array<uint8_t, 22>;

// Byte i is seed + 7*i modulo 256. Because 7 is odd, the 22 bytes of one block all differ, so a
// swapped, shifted or dropped byte shows up in a comparison. pattern(1) starts 1, 8, 15 and ends
// at 148. Two different seeds differ at every position.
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
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/orvane-cal-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
    // Counts names directly inside the directory, hidden ones included, and doesn't descend or
    // follow links. A leftover ".orvane-" file therefore raises the count, and a symbolic link
    // counts as one name.
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(path), {}));
    }
};

// A file that can't be opened gives an empty vector and no error, so a missing file fails the
// caller's comparison with the expected bytes. Symbolic links are followed.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncating keeps an existing file's inode, owner, mode and hard links. Tests can set those up
// first or refill a file without losing them.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A chip in NDOF whose offset registers hold `offsets`.
void calibratedChip(SimHandle& h, const Block& offsets) {
    // begin() has to come before the pokes, because it resets the chip and a reset clears the
    // offset registers. The pokes go straight to the simulated chip, so the handle doesn't learn
    // these offsets until it reads them.
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    for (size_t i = 0; i < offsets.size(); ++i) {
        h.chip.poke(0, static_cast<uint8_t>(reg::ACC_OFFSET_X_LSB + i), offsets[i]);
    }
    // Drops the traffic and waits of begin(), so that a test's exact lists start with its own
    // calls.
    h.clearHistory();
}

std::vector<uint8_t> bytes(const Block& b) {
    return {b.begin(), b.end()};
}

// lstat describes the path itself and not what a link points to, which lets callers check that a
// FIFO, device or link is still one. If it fails, the expectation is recorded and the zeroed
// structure is returned.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Runs `body` in a child process and returns what it wrote to `out`. The child never returns into
// the test framework.
std::string inChild(const std::function<void(std::ostream& out)>& body) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
    // The child works on a copy of the test's memory, so an expectation that fails there is not
    // counted in the parent. Only the text sent through the pipe gets back. Leaving through _exit
    // also keeps the child from running the parent's destructors, such as the one that deletes the
    // scratch directory.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::ostringstream out;
        body(out);
        const std::string text = out.str();
        (void)!::write(pipeFds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    // Reads until end of file, which arrives once the child has exited, because the parent has
    // already closed its own copy of the write end. Draining the pipe before waitpid matters: a
    // child with more output than the pipe holds would block in write while the parent waited for
    // it.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

// What a save by another user reported: its result, then its messages, one per line.
std::string saveAsUser(uid_t user, const std::string& path, const Block& offsets) {
    return inChild([&](std::ostream& out) {
        // Groups go first and the user id last, since a process that has given up root can no
        // longer change its groups. The switch happens in the child, so the test process keeps its
        // own identity.
        if (::setgroups(0, nullptr) != 0 || ::setegid(user) != 0 || ::seteuid(user) != 0) {
            out << "cannot become user " << user;
            return;
        }
        SimHandle h;
        if (!h.imu.begin(OpMode::NDOF)) return;
        h.imu.setSensorOffsets(offsets);
        // Discards what begin() and setSensorOffsets() logged, so the text after the result holds
        // just the messages of the save.
        h.takeMessages();
        out << (h.imu.saveCalibrationFile(path) ? "saved" : "failed");
        for (const Message& m : h.takeMessages())
            out << "\n" << int(m.level) << " " << m.text;
    });
}

// This process's descriptor on `path`, other than `except`, or -1.
int descriptorOn(const std::string& path, int except) {
    // With an error code the scan doesn't throw when a descriptor closes between listing and
    // reading its link. read_symlink then returns an empty path, which matches nothing. The caller
    // passes its own descriptor as `except`, because that one is open on the same path.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd != except && fs::read_symlink(entry.path(), ec) == path) return fd;
    }
    return -1;
}

// Notes, from its own thread, every descriptor of this process on `dir` or a file below it, as
// `kind` names its target, and whether each was close-on-exec when seen.
class DescriptorWatcher {
  public:
    DescriptorWatcher(std::string dir, std::function<std::string(const std::string&)> kind)
        : dir_(std::move(dir)), kind_(std::move(kind)), thread_([this] { run(); }) {}
    // The flag ends the scan loop after the current pass. Joining here guarantees that the thread
    // is gone before the sets and the mutex it uses are destroyed.
    ~DescriptorWatcher() {
        stop_ = true;
        thread_.join();
    }

    std::set<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::set<std::string> inherited() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inherited_;
    }

  private:
    // Polls without pausing, because a save holds its descriptors open for very short times. A
    // descriptor can still be missed in one pass, so a caller has to repeat the operation until
    // seen() contains what it waits for.
    void run() {
        while (!stop_) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
                const std::string target = fs::read_symlink(entry.path(), ec).string();
                // The prefix test also accepts the directory itself, whose descriptor a save opens
                // to sync it. An error here means the descriptor was closed after it was listed.
                if (ec || target.compare(0, dir_.size(), dir_) != 0) continue;
                const int fd = std::atoi(entry.path().filename().c_str());
                // The flags are read between two reads of the link. If both reads name the same
                // target, the flags are taken to belong to that file and not to a later one that
                // got the same number.
                const int flags = ::fcntl(fd, F_GETFD);
                // Still the same file: the descriptor was not closed and reused meanwhile.
                if (flags < 0 || fs::read_symlink(entry.path(), ec).string() != target) continue;
                // The lock covers just the insertions and not the scan, so seen() and inherited()
                // don't have to wait for a whole pass.
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.insert(kind_(target));
                if (!(flags & FD_CLOEXEC)) inherited_.insert(kind_(target));
            }
        }
    }

    const std::string dir_;
    const std::function<std::string(const std::string&)> kind_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::set<std::string> inherited_;
    // Declared last because members are initialised in declaration order: the thread starts
    // running at once and uses everything above it.
    std::thread thread_;
};

// The names created in a directory, as inotify reports them, in order.
class CreatedNames {
  public:
    // The descriptor is non-blocking so that take() can drain the queue and return when it is
    // empty instead of waiting for another event.
    explicit CreatedNames(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        EXPECT_TRUE(fd_.valid());
        // IN_CREATE covers new files and new hard links, but a rename into place is a different
        // event, and a file without a name causes none. For a replacing save this reports the
        // temporary name and not the target's.
        EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE), 0);
    }

    // What was created since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> names;
        // The buffer is read through inotify_event pointers, so it needs that type's alignment.
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
            // One read can return several records of different sizes. Each is a fixed header
            // followed by `len` bytes holding the name and its NUL padding, so the step to the
            // next record is the header size plus `len`. The kernel returns whole records, so none
            // is split between two reads.
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len > 0) names.emplace_back(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

  private:
    orvane::UniqueFd fd_;
};

}  // namespace

TEST(CalibrationStatus, DecodesTheFourLevelsFromCalibStat) {
    // The status byte holds four two-bit levels, from the top: system, gyroscope, accelerometer,
    // magnetometer. 0xE4 is binary 11 10 01 00 and must decode to 3, 2, 1, 0. As all four values
    // differ there, two fields read from each other's bits would be noticed.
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
    // With no chip answering, the call has to throw and not return levels, because all zeros would
    // look like a valid uncalibrated status.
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
    // The waits follow the mode being entered: 19 ms into configuration mode, 25 ms before the
    // registers are touched, then 7 ms into NDOF or 19 ms back into configuration mode. The second
    // case shows that the mode is written on both sides even when the chip is already in
    // configuration mode.
    for (const Case& c : {Case{OpMode::NDOF, {19, 25, 7}}, Case{OpMode::Config, {19, 25, 19}}}) {
        SCOPED_TRACE(int(c.mode));
        SimHandle h;
        const Block offsets = pattern(1);
        calibratedChip(h, offsets);
        h.imu.setMode(c.mode);
        // setMode() has its own mode writes and waits, which would otherwise be counted among the
        // three transactions expected below.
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
        // Measured on the simulated clock, so the gap is exactly 44 ms: both waits lie between the
        // mode write and the read, and none of that time is spent after it.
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
    // The low byte comes first: 0x00 + (0x07 << 8) is 0x0700. Reading the bytes in the opposite
    // order would give 0x0007.
    EXPECT_EQ(o.accelOffsetX, 0x0700);  // bytes 0x00, 0x07

    Offsets untouched;
    // A marker that the failed read must leave alone. accelOffsetX is checked as well, so a
    // partial fill at the start of the record would be seen too.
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
    // Relies on the record having the same layout as the register block, with no padding, and on
    // its size not exceeding the 22 source bytes. The expected write below compares all 22 bytes,
    // so a reordered field in the record would fail there.
    std::memcpy(&record, offsets.data(), sizeof record);
    h.imu.setSensorOffsets(record);

    EXPECT_THAT(h.writes(),
                ElementsAre(W(reg::OPR_MODE, 0x00), Write{0, reg::ACC_OFFSET_X_LSB, bytes(offsets)},
                            W(reg::OPR_MODE, 0x0C)));
    EXPECT_THAT(h.waitsMs(), ElementsAre(19, 25, 7));
    EXPECT_EQ(h.chip.offsets(), offsets);  // the chip accepted them: the window was open
    EXPECT_EQ(h.chip.effectiveMode(), OpMode::NDOF);
}

// While the chip is absent, attempted writes still appear in the transaction log, which is how the
// order of the two failed writes can be checked.
TEST(SensorOffsets, AFailedWriteStillRestoresTheModeAndTheNextAccessWritesTheCachedOffsets) {
    SimHandle h;
    calibratedChip(h, Block{});
    const Block offsets = pattern(3);
    h.chip.setAbsent(true);
    h.imu.setSensorOffsets(offsets);

    // The mode write back to NDOF was still issued, after the failed offsets write.
    const auto log = h.chip.transactions();
    // Finds the first write with exactly this register and payload. The iterators it returns point
    // into `log`, a local copy that doesn't change, so they can be compared below to show which
    // write came first.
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

    // The chip comes back from a power cycle with no calibration: the write that never landed
    // left a restore pending, and the next access writes the offsets the handle kept.
    h.chip.setAbsent(false);
    h.chip.resetNow();
    h.clock.advance(std::chrono::seconds(1));
    // getMode() stands for any ordinary access. It is the call that triggers the pending restore,
    // so it has to run before the offset registers are inspected.
    EXPECT_EQ(h.imu.getMode(), OpMode::NDOF);
    EXPECT_EQ(h.chip.offsets(), offsets);
}

TEST(SensorOffsets, ASetThatOverlapsASaveWinsOnTheChipAndInTheRecordThroughAReconnect) {
    using namespace std::chrono_literals;
    TempDir dir;
    for (uint8_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(int(round));
        SimHandle h;
        // The two seeds are 100 apart, so old and requested offsets differ in every byte, and a
        // mixture of both would match neither.
        const Block old = pattern(round), requested = pattern(static_cast<uint8_t>(100 + round));
        calibratedChip(h, old);
        Impl& impl = ImplAccess::state(h.imu);
        // Takes the bus mutex because the second thread may be updating the cached offsets at that
        // moment. The clock hook calls this during the save's wait, so that wait has to run with
        // the mutex free.
        auto recorded = [&] {
            std::lock_guard<std::mutex> lock(impl.busMutex);
            return impl.offsetsCache;
        };
        // The save has read the offsets and waits for the switch back to NDOF: a set that
        // arrives now is the later call, and the save must not record the older offsets over it.
        HookedClock clock(h.clock);
        std::atomic<bool> overlapped{false};
        std::thread set;
        clock.setHook([&](detail::Micros wait) {
            // 7 ms is the wait for the switch back to NDOF, by which time the save has its
            // offsets. The overlapping set also ends with a 7 ms wait on the same clock, and the
            // exchange keeps that one from starting a second thread. Assigning over a joinable
            // std::thread would end the program.
            if (wait != 7ms || overlapped.exchange(true)) return;
            set = std::thread([&] { h.imu.setSensorOffsets(requested); });
            // The result is ignored on purpose. Whether the set gets through during this wait or
            // has to queue until the save is finished, the wait ends after at most about 200 ms of
            // real time, and the checks below must hold either way.
            eventually([&] { return recorded() == requested; }, 200ms);
        });
        const std::string file = dir.file("saved.cal");
        ASSERT_TRUE(h.imu.saveCalibrationFile(file));
        // A joinable thread proves that the hook fired. Without this check the test could pass
        // with no overlap at all.
        ASSERT_TRUE(set.joinable());
        set.join();
        clock.setHook(nullptr);
        EXPECT_EQ(readFile(file), bytes(old));  // what the save read
        EXPECT_EQ(h.chip.offsets(), requested);
        EXPECT_EQ(recorded(), requested);

        h.chip.failNext(3);  // a read that keeps failing: the recovery step reconnects
        EXPECT_EQ(h.imu.getMode(), OpMode::NDOF);
        // One reset comes from begin() and one from the reconnect.
        EXPECT_EQ(h.chip.resets(), 2u);
        EXPECT_EQ(h.chip.offsets(), requested);
        EXPECT_EQ(recorded(), requested);
    }
}

// A reset clears the chip's calibration: the offset registers return to their defaults. Once
// the handle holds offsets (read from the calibrated chip, set, or loaded from a file), it
// writes them back after every reset: one it notices, a reconnect's, and reset() or begin().
TEST(SensorOffsets, TheRecordedOffsetsComeBackAfterTheChipLosesItsCalibration) {
    TempDir dir;
    const std::string path = dir.file("cal.bin");
    writeFile(path, std::vector<uint8_t>(22, 0x2D));
    struct Record {
        const char* name;
        std::function<Block(SimHandle&)> make;  // returns the offsets the handle holds
    };
    // Each way of obtaining offsets is combined with each way of losing them, 3 times 4 cases, and
    // every case gets a fresh handle and chip.
    const Record records[] = {
        {"read from the calibrated chip",
         [](SimHandle& h) {
             h.chip.setCalibrationStatus(0xFF);
             Block b{};
             EXPECT_TRUE(h.imu.getSensorOffsets(b));
             // A block of zeros would say little here, since a lost calibration might then go
             // unnoticed in the comparison after the reset.
             EXPECT_NE(b, Block{});
             return b;
         }},
        {"set",
         [](SimHandle& h) {
             h.imu.setSensorOffsets(pattern(3));
             return pattern(3);
         }},
        {"loaded from a file",
         [&](SimHandle& h) {
             EXPECT_TRUE(h.imu.loadCalibrationFile(path));
             Block b;
             b.fill(0x2D);
             return b;
         }},
    };
    struct Loss {
        const char* name;
        std::function<void(SimHandle&)> happen;
        uint32_t restores;  // counted in Diagnostics: the resets the handle noticed
    };
    const Loss losses[] = {
        {"the chip resets itself while a reader runs",
         [](SimHandle& h) {
             std::atomic<int> delivered{0};
             ASSERT_TRUE(
                 h.imu.startAsyncReading(100, [&](const BNO055::AllData&) { ++delivered; }));
             // Makes sure the reader is really running before the chip is reset underneath it.
             ASSERT_TRUE(eventually([&] { return delivered > 5; }));
             h.chip.resetNow();
             // Sampled after the reset. Five further deliveries show that the reader has got past
             // the reset, and with it the restore, before the reader is stopped and the registers
             // are compared.
             const int before = delivered;
             ASSERT_TRUE(eventually([&] { return delivered > before + 5; }));
             h.imu.stopAsyncReading();
         },
         1},
        {"the chip resets itself while the raw reader runs",
         [](SimHandle& h) {
             std::atomic<int> delivered{0};
             ASSERT_TRUE(h.imu.startRawAsyncReading(
                 100, [&](const BNO055::RawSensorData&) { ++delivered; }));
             ASSERT_TRUE(eventually([&] { return delivered > 5; }));
             h.chip.resetNow();
             const int before = delivered;
             ASSERT_TRUE(eventually([&] { return delivered > before + 5; }));
             h.imu.stopRawAsyncReading();
         },
         1},
        {"a reconnect",
         [](SimHandle& h) {
             h.chip.failNext(3);
             EXPECT_EQ(h.imu.getMode(), OpMode::NDOF);
             EXPECT_EQ(h.imu.getDiagnostics().reconnect_attempts, 1u);
         },
         1},
        {"a reset the user asks for", [](SimHandle& h) { EXPECT_TRUE(h.imu.reset()); }, 0},
    };
    for (const Record& record : records) {
        for (const Loss& loss : losses) {
            SCOPED_TRACE(testing::Message() << record.name << ", " << loss.name);
            SimHandle h;
            ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
            const Block held = record.make(h);
            // Confirms the starting point: the chip holds the offsets before the loss, so finding
            // them afterwards means they were written back.
            ASSERT_EQ(h.chip.offsets(), held);
            const unsigned resets = h.chip.resets();

            loss.happen(h);
            EXPECT_EQ(h.chip.resets(), resets + 1);
            EXPECT_EQ(h.chip.offsets(), held);
            EXPECT_EQ(h.chip.effectiveMode(), OpMode::NDOF);
            // A reset the handle performs itself is not counted as a restored configuration,
            // although the offsets come back in that case too.
            EXPECT_EQ(h.imu.getDiagnostics().configurations_restored, loss.restores);
        }
    }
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

    // A second handle and chip that start with zeros, so matching offsets can only have come from
    // the file.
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
    // 21 and 22 sit on either side of the limit. With 30 bytes the last 8 are ignored, as the
    // comparison with the first 22 shows.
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
            // The size is checked before the chip is touched, so a rejected file causes no mode
            // switch and leaves the chip's offsets as they were.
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
        // Each block writes the old content again, so it doesn't depend on what the block before
        // it did.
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
        // Exceeding the limit raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored, the write reports the failure to the save instead.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Lowers just the soft limit. The hard limit stays as it was, so the old value can be set
        // again afterwards.
        small.rlim_cur = 10;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The result is kept and checked after the limit and the handler are restored. Both apply
        // to the whole process, and a failed expectation reported while they were in force could
        // have its own output cut short if that goes to a file.
        const bool ok = h.imu.saveCalibrationFile(path);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);

        EXPECT_FALSE(ok);
        EXPECT_EQ(readFile(path), old);
        EXPECT_EQ(dir.entries(), 1u);  // the partial temporary file was removed
        EXPECT_EQ(h.takeMessages().back(),
                  (Message{LogLevel::Error, "Failed to write calibration file: " + path}));
    }
    {
        SCOPED_TRACE("the saving process is killed at any moment");
        writeFile(path, old);
        const std::vector<uint8_t> saved = bytes(pattern(1));
        // A fixed seed gives the same list of delays, 0 to 4999 microseconds, in each run. The
        // exact point a kill hits still varies with scheduling.
        std::mt19937 random(15);
        constexpr int kKills = 300;
        for (int kill = 0; kill < kKills; ++kill) {
            // The child writes one byte when it is about to start saving, so the random delay is
            // spent on saves and not on bring-up. If the child exits early, the pipe closes and
            // the read returns 0 instead of hanging.
            int ready[2];
            ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                SimHandle h;
                if (!h.imu.begin(OpMode::NDOF)) ::_exit(1);
                h.imu.setSensorOffsets(pattern(1));
                (void)!::write(ready[1], "r", 1);
                for (;;) {
                    h.imu.saveCalibrationFile(path);
                    // Empties the message list, which would otherwise keep growing in this endless
                    // loop.
                    h.takeMessages();
                }
            }
            ::close(ready[1]);
            char c;
            const bool started = ::read(ready[0], &c, 1) == 1;
            ::close(ready[0]);
            if (started) std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            // Checked after the child has been killed and reaped, so a failure here leaves no
            // process behind.
            ASSERT_TRUE(started);
            const std::vector<uint8_t> now = readFile(path);
            // The old content is written once, before the loop. After the first kill that comes
            // later than a finished save, the file holds the new content for good, and the later
            // rounds replace new with new.
            ASSERT_TRUE(now == old || now == saved) << "after kill " << kill;
            // A kill can leave a name behind only in the moment between linking the finished
            // file under its temporary name and renaming it over the target: such a name holds
            // the whole new file.
            for (const auto& entry : fs::directory_iterator(dir.path)) {
                if (entry.path() == path) continue;
                ASSERT_EQ(entry.path().filename().string().rfind(".orvane-", 0), 0u)
                    << entry.path() << " after kill " << kill;
                ASSERT_EQ(readFile(entry.path().string()), saved) << entry.path();
            }
        }
        // Counts the target plus whatever names the kills left. The save below must not add one,
        // and must succeed in spite of the ones already there.
        const size_t left = dir.entries();
        SimHandle h;
        calibratedChip(h, pattern(1));
        EXPECT_TRUE(h.imu.saveCalibrationFile(path));
        EXPECT_EQ(readFile(path), saved);
        EXPECT_EQ(dir.entries(), left) << "the save left a name behind";
    }
}

TEST(CalibrationFile, ReplacingKeepsTheFilesPermissionsAndSymbolicLinks) {
    TempDir dir;
    const std::string real = dir.file("real.bin");
    const std::string link = dir.file("link.bin");
    writeFile(real, std::vector<uint8_t>(22, 0xAA));
    // The mode is set explicitly so the result doesn't depend on the umask. A replacement created
    // with default permissions would commonly end up with something else, such as 0644.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    fs::create_symlink(real, link);

    SimHandle h;
    const Block offsets = pattern(2);
    calibratedChip(h, offsets);
    // The save is given the link. It has to replace the file the link points to: renaming over the
    // link itself would turn it into a plain file and leave real.bin with its old content.
    ASSERT_TRUE(h.imu.saveCalibrationFile(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), bytes(offsets));
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(CalibrationFile, ASaveReplacesOnlyAPlainFileAndWritesEveryOtherTargetInPlace) {
    TempDir dir;
    const std::vector<uint8_t> old = bytes(pattern(100));
    // Opened by one target's `make` and closed by its `check`, so the FIFO has a reader for as
    // long as the save runs.
    int fifoReader = -1;
    int pipeFds[2] = {-1, -1};
    // Non-blocking, so that reading back in the check returns at once if the save wrote nothing.
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    // The path is captured by value because the returned function outlives this call. It reads
    // that path again and ignores the one it is given.
    auto fileIn = [](const std::string& path) {
        return [path](const std::string&, const std::vector<uint8_t>& saved) {
            EXPECT_EQ(readFile(path), saved);
        };
    };
    struct Target {
        const char* kind;
        // Prepares the target; returns the path to save to, or an empty one (with the reason
        // in `skip`) where this machine cannot make it.
        std::function<std::string(std::string& skip)> make;
        bool saves;
        std::function<void(const std::string& path, const std::vector<uint8_t>& saved)> check;
        size_t entries;  // names in the directory afterwards: no temporary name is left over
    };
    const Target targets[] = {
        {"a new file", [&](std::string&) { return dir.file("new.bin"); }, true,
         fileIn(dir.file("new.bin")), 1},
        {"a regular file",
         [&](std::string&) {
             writeFile(dir.file("cal.bin"), old);
             ::chmod(dir.file("cal.bin").c_str(), 0640);
             return dir.file("cal.bin");
         },
         true,
         [&](const std::string& path, const std::vector<uint8_t>& saved) {
             EXPECT_EQ(readFile(path), saved);
             EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
         },
         1},
        {"a hard-linked file",
         [&](std::string&) {
             writeFile(dir.file("a.bin"), old);
             ::link(dir.file("a.bin").c_str(), dir.file("b.bin").c_str());
             return dir.file("a.bin");
         },
         true,
         [&](const std::string& path, const std::vector<uint8_t>& saved) {
             EXPECT_EQ(readFile(path), saved);
             // Renaming a new file over a.bin would separate the names and leave b.bin with the
             // old bytes, so this target has to be written in place.
             EXPECT_EQ(readFile(dir.file("b.bin")), saved);  // still one file under two names
         },
         2},
        {"a character device (what /dev/null is)",
         [&](std::string& skip) {
             // Creating a device node needs privileges that an ordinary user or a container may
             // lack. The case is then skipped with the reason and not failed.
             if (::mknod(dir.file("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
                 skip = std::string("mknod refused: ") + std::strerror(errno);
                 return std::string();
             }
             return dir.file("null");
         },
         true,
         [&](const std::string& path, const std::vector<uint8_t>&) {
             const struct stat st = statOf(path);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
             EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
         },
         1},
        {"a FIFO with a reader",
         [&](std::string&) {
             ::mkfifo(dir.file("fifo").c_str(), 0600);
             // Opening the read end without O_NONBLOCK would wait for a writer, and the save that
             // will be the writer starts only later in this same thread.
             fifoReader = ::open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             return dir.file("fifo");
         },
         true,
         [&](const std::string& path, const std::vector<uint8_t>& saved) {
             EXPECT_TRUE(S_ISFIFO(statOf(path).st_mode));
             // Room for 64 bytes where 22 are expected, so extra output would be caught as well.
             std::vector<uint8_t> got(64);
             const ssize_t n = ::read(fifoReader, got.data(), got.size());
             got.resize(n > 0 ? static_cast<size_t>(n) : 0);
             EXPECT_EQ(got, saved);
             ::close(fifoReader);
         },
         1},
        {"a FIFO nobody reads (the save must not wait for a reader)",
         [&](std::string&) {
             ::mkfifo(dir.file("fifo").c_str(), 0600);
             return dir.file("fifo");
         },
         false,
         [&](const std::string& path, const std::vector<uint8_t>&) {
             // A plain open for writing waits until somebody reads. Opened without blocking, a
             // FIFO with no reader fails at once, and this is the one target here for which the
             // save must report an error.
             EXPECT_TRUE(S_ISFIFO(statOf(path).st_mode));
         },
         1},
        {"a dangling symbolic link",
         [&](std::string&) {
             ::symlink("made.bin", dir.file("link").c_str());
             // The link's target is relative, so it is resolved against the link's own directory.
             // The save creates made.bin there, which together with the link makes two names.
             return dir.file("link");
         },
         true,
         [&](const std::string& path, const std::vector<uint8_t>& saved) {
             EXPECT_TRUE(fs::is_symlink(path));
             EXPECT_EQ(readFile(dir.file("made.bin")), saved);
         },
         2},
        {"a symbolic link into /proc",
         [&](std::string&) {
             ::symlink(("/proc/self/fd/" + std::to_string(pipeFds[1])).c_str(),
                       dir.file("link").c_str());
             // The link leads through /proc to the write end of the pipe opened above. Nothing
             // there can be replaced by a rename, so the bytes have to arrive in the pipe and be
             // read from its other end.
             return dir.file("link");
         },
         true,
         [&](const std::string& path, const std::vector<uint8_t>& saved) {
             EXPECT_TRUE(fs::is_symlink(path));
             std::vector<uint8_t> got(64);
             const ssize_t n = ::read(pipeFds[0], got.data(), got.size());
             got.resize(n > 0 ? static_cast<size_t>(n) : 0);
             EXPECT_EQ(got, saved);
         },
         1},
        {"a name of 250 bytes",
         [&](std::string&) {
             // Common file systems allow 255 bytes in a name. That leaves 5 here, so a temporary
             // name made by adding a longer suffix to the target's name would not fit.
             const std::string path = dir.file(std::string(250, 'c').c_str());
             writeFile(path, old);
             return path;
         },
         true, fileIn(dir.file(std::string(250, 'c').c_str())), 1},
    };

    SimHandle h;
    const Block offsets = pattern(2);
    calibratedChip(h, offsets);
    // The first pass saves through the handle and checks its messages. The second calls the file
    // routine directly and requests named temporary files, so that path is covered on machines
    // where unnamed files are available.
    for (const bool unnamedFiles : {true, false}) {
        for (const Target& target : targets) {
            SCOPED_TRACE(std::string(target.kind) +
                         (unnamedFiles ? "" : ", on a file system without unnamed files"));
            // Starts each target with an empty directory under the same path, so the count of
            // names belongs to that target alone.
            fs::remove_all(dir.path);
            fs::create_directory(dir.path);
            std::string skip;
            const std::string path = target.make(skip);
            if (path.empty()) {
                std::cout << "[  SKIPPED ] " << target.kind << ": " << skip << "\n";
                continue;
            }
            if (unnamedFiles) {
                h.takeMessages();
                EXPECT_EQ(h.imu.saveCalibrationFile(path), target.saves);
                EXPECT_EQ(
                    h.takeMessages().back(),
                    target.saves
                        ? (Message{LogLevel::Info, "Successfully saved calibration to: " + path})
                        : (Message{LogLevel::Error,
                                   "Failed to open calibration file for writing: " + path}));
            } else {
                EXPECT_EQ(
                    detail::saveFile(path, offsets.data(), offsets.size(),
                                     detail::Temporary::Named),
                    target.saves ? detail::SaveResult::Saved : detail::SaveResult::OpenFailed);
            }
            target.check(path, bytes(offsets));
            EXPECT_EQ(dir.entries(), target.entries);
        }
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(CalibrationFile, ReplacingAnotherUsersFileKeepsItsOwnerAndDropsSetIdBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    TempDir dir;
    const std::string path = dir.file("cal.bin");
    writeFile(path, bytes(pattern(100)));
    ASSERT_EQ(::chown(path.c_str(), 12345, 12346), 0);
    // The mode comes after chown, because changing the owner can clear the set-id bits.
    ASSERT_EQ(::chmod(path.c_str(), 06755), 0);

    SimHandle h;
    const Block offsets = pattern(3);
    calibratedChip(h, offsets);
    ASSERT_TRUE(h.imu.saveCalibrationFile(path));
    EXPECT_EQ(readFile(path), bytes(offsets));
    const struct stat st = statOf(path);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 12346u);
    // 06755 without the set-user-id and set-group-id bits (06000) is 0755. The new content must
    // not inherit the right to run as the file's owner or group.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(dir.entries(), 1u);
}

TEST(CalibrationFile, AnOrdinaryUserSavesInPlaceWhereTheFileCannotBeReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    constexpr uid_t kUser = 12345;
    TempDir dir;
    // mkdtemp creates the directory with mode 0700, so the second user could not even reach the
    // files below it.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const Block offsets = pattern(4);
    const std::string saved = "Successfully saved calibration to: ";
    // In the first case the user may write the file but can't add a name beside it. In the second
    // the user may add names, but a new file would belong to the user and not to root, so the save
    // must write into the existing one for the owner check below to hold.
    struct Case {
        const char* situation;
        const char* subdir;
        uid_t dirOwner;
        mode_t dirMode;
        uid_t fileOwner;
        mode_t fileMode;
        // The messages after the result, as "level text" lines.
        std::function<std::string(const std::string& path)> report;
    };
    const Case cases[] = {
        {"a directory the user cannot write", "ro", 0, 0755, kUser, 0644,
         [&](const std::string& path) { return "1 " + saved + path; }},
        {"a file owned by root in the user's directory", "rw", kUser, 0755, 0, 0666,
         [&](const std::string& path) { return "1 " + saved + path; }},
        {"a directory the user cannot list (its sync fails)", "wx", kUser, 0300, kUser, 0644,
         [&](const std::string& path) {
             // Mode 0300 allows creating and reaching names but not opening the directory for
             // reading, which is needed to sync it. The file itself is complete by then, so the
             // save still succeeds and logs a warning before the usual message.
             return "2 Saved calibration, but could not sync its directory: " + path + "\n1 " +
                    saved + path;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        const fs::path sub = dir.path / c.subdir;
        const std::string path = (sub / "cal.bin").string();
        fs::create_directory(sub);
        // The file is created while root still owns the directory with its default mode. Owners
        // and modes are changed afterwards, the directory last.
        writeFile(path, bytes(pattern(100)));
        ASSERT_EQ(::chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chown(sub.c_str(), c.dirOwner, c.dirOwner), 0);
        ASSERT_EQ(::chmod(sub.c_str(), c.dirMode), 0);

        // Compares the whole text, so an additional message or a different order fails too.
        EXPECT_EQ(saveAsUser(kUser, path, offsets), "saved\n" + c.report(path));
        EXPECT_EQ(readFile(path), bytes(offsets));
        const struct stat st = statOf(path);
        EXPECT_EQ(st.st_uid, c.fileOwner);
        EXPECT_EQ(st.st_mode & 07777, c.fileMode);
        EXPECT_EQ(std::distance(fs::directory_iterator(sub), {}), 1);
    }
}

// The name a replacement has before it takes the target's is new for every save, so nobody can
// hold it in advance; it never stays behind.
TEST(CalibrationFile, EveryReplacingSaveUsesATemporaryNameOfItsOwn) {
    TempDir dir;
    const std::string path = dir.file("cal.bin");
    writeFile(path, bytes(pattern(100)));
    const Block offsets = pattern(5);
    for (const detail::Temporary temporary :
         {detail::Temporary::UnnamedWherePossible, detail::Temporary::Named}) {
        SCOPED_TRACE(temporary == detail::Temporary::Named ? "named" : "unnamed where possible");
        // Watching begins after the target was written, so its own creation isn't among the names.
        CreatedNames created(dir.path.string());
        std::vector<std::string> names;
        for (int save = 0; save < 3; ++save) {
            ASSERT_EQ(detail::saveFile(path, offsets.data(), offsets.size(), temporary),
                      detail::SaveResult::Saved);
            const std::vector<std::string> these = created.take();
            // Exactly one name per save, in both modes: a file that starts without a name is still
            // linked under a temporary one before it is renamed over the target.
            ASSERT_EQ(these.size(), 1u) << testing::PrintToString(these);
            names.push_back(these[0]);
        }
        for (const std::string& name : names) {
            EXPECT_EQ(name.rfind(".orvane-", 0), 0u) << name;
            EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        }
        EXPECT_EQ(readFile(path), bytes(offsets));
        EXPECT_EQ(dir.entries(), 1u);
    }
}

// In a shared directory (world-writable, sticky) another user may create any name beside the
// file: the temporary names of the last save, held by that user, do not stop the next one.
TEST(CalibrationFile, ANameAnotherUserHoldsBesideTheFileDoesNotStopASave) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    constexpr uid_t kUser = 12345, kOther = 23456;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 01777), 0);
    const std::string path = dir.file("cal.bin");
    writeFile(path, bytes(pattern(100)));
    ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    const std::string saved = "saved\n1 Successfully saved calibration to: " + path;

    CreatedNames created(dir.path.string());
    const std::string first = saveAsUser(kUser, path, pattern(6));
    // Some environments refuse the change of user even to root. That says nothing about saving, so
    // the test is skipped.
    if (first.rfind("cannot become user", 0) == 0) GTEST_SKIP() << first;
    ASSERT_EQ(first, saved);
    const std::vector<std::string> used = created.take();
    ASSERT_FALSE(used.empty());
    // Takes each name the first save used and occupies it with a file that the saving user can
    // neither write nor, because of the sticky bit, delete or rename.
    for (const std::string& name : used) {
        const std::string held = dir.file(name.c_str());
        writeFile(held, {1, 2, 3});
        ASSERT_EQ(::chown(held.c_str(), kOther, kOther), 0);
        ASSERT_EQ(::chmod(held.c_str(), 0600), 0);
    }

    EXPECT_EQ(saveAsUser(kUser, path, pattern(7)), saved);
    EXPECT_EQ(readFile(path), bytes(pattern(7)));
    EXPECT_EQ(statOf(path).st_uid, kUser);
    // The other user's files must be unchanged, so the save neither wrote through these names nor
    // cleaned them up.
    for (const std::string& name : used) {
        EXPECT_EQ(readFile(dir.file(name.c_str())), (std::vector<uint8_t>{1, 2, 3})) << name;
    }
    EXPECT_EQ(dir.entries(), 1 + used.size());
}

TEST(CalibrationFile, APathHoldingANulCharacterIsRefusedAndTouchesNothing) {
    TempDir dir;
    const std::string cut = dir.file("cal.bin");  // what the system would see of the path
    // The length is given because a constructor that looks for the terminating NUL would stop at
    // the first character and append nothing. System calls stop at that NUL, so unchecked they
    // would act on cal.bin.
    const std::string path = cut + std::string("\0.new", 5);
    SimHandle h;
    calibratedChip(h, pattern(6));

    EXPECT_FALSE(h.imu.saveCalibrationFile(path));
    EXPECT_THAT(h.takeMessages(),
                ElementsAre(Message{LogLevel::Error,
                                    "Failed to open calibration file for writing: " + path}));
    EXPECT_THAT(h.chip.transactions(), IsEmpty());  // refused before the offsets are read
    EXPECT_EQ(dir.entries(), 0u);

    const Block inFile = pattern(7);
    // Now the shortened path names a valid calibration file. A load that passed the path on
    // unchecked would succeed with these offsets and reveal itself.
    writeFile(cut, bytes(inFile));
    EXPECT_FALSE(h.imu.loadCalibrationFile(path));
    EXPECT_THAT(h.takeMessages(),
                ElementsAre(Message{LogLevel::Error,
                                    "Failed to open calibration file for reading: " + path}));
    EXPECT_THAT(h.chip.transactions(), IsEmpty());

    // Automatic calibration with such a path: bring-up's load refuses it as well.
    h.imu.enableAutoCalibration(path);
    ASSERT_TRUE(h.imu.begin(OpMode::NDOF));
    // begin() succeeds without writing any offsets: the path was refused, and this handle holds
    // none from earlier calls to restore.
    EXPECT_EQ(h.count(sim::Op::Write, reg::ACC_OFFSET_X_LSB), 0u);
    EXPECT_EQ(h.takeMessages().back(),
              (Message{LogLevel::Error, "Failed to open calibration file for reading: " + path}));
    EXPECT_EQ(readFile(cut), bytes(inFile));
    EXPECT_EQ(dir.entries(), 1u);
}

TEST(CalibrationFile, ItsDescriptorsAreNotInheritedByChildPrograms) {
    TempDir dir;
    const std::string replaced = dir.file("cal.bin");
    const std::string inPlace = dir.file("linked.bin");  // hard-linked: written in place
    writeFile(replaced, bytes(pattern(1)));
    writeFile(inPlace, bytes(pattern(1)));
    ASSERT_EQ(::link(inPlace.c_str(), dir.file("other.bin").c_str()), 0);
    SimHandle h;
    calibratedChip(h, pattern(3));
    {
        SCOPED_TRACE("saving");
        // Save until the watcher has seen each kind of descriptor open: the new file (unnamed,
        // and named where unnamed files are not available), the directory being synced and
        // the file written in place.
        DescriptorWatcher watcher(dir.path.string(), [&](const std::string& target) {
            // The link of an unnamed file's descriptor reads as the directory followed by "/#" and
            // a number.
            if (target.find("/#") != std::string::npos) return std::string("unnamed new file");
            if (target.find("/.orvane-") != std::string::npos) return std::string("named new file");
            if (target == dir.path.string()) return std::string("directory");
            if (target == inPlace) return std::string("file written in place");
            // Any other target is reported under its own path, so an unexpected descriptor is
            // named in the failure output.
            return target;
        });
        const std::set<std::string> wanted = {"unnamed new file", "named new file", "directory",
                                              "file written in place"};
        auto caughtAll = [&] {
            const std::set<std::string> seen = watcher.seen();
            return std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end());
        };
        const Block offsets = pattern(4);
        // A limit in real time, because each descriptor is open briefly and the watcher finds it
        // by chance. If one kind is never caught, the test fails after 20 seconds instead of
        // looping forever.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!caughtAll() && std::chrono::steady_clock::now() < end) {
            // The three saves together open all the wanted kinds: the first through the handle,
            // the second with a named temporary file, the third on a target with two links that is
            // written in place.
            h.imu.saveCalibrationFile(replaced);
            detail::saveFile(replaced, offsets.data(), offsets.size(), detail::Temporary::Named);
            h.imu.saveCalibrationFile(inPlace);
            h.clearHistory();
        }
        EXPECT_TRUE(caughtAll()) << testing::PrintToString(watcher.seen());
        // Covers every descriptor the watcher recorded below the directory, not just the four
        // kinds waited for.
        EXPECT_THAT(watcher.inherited(), IsEmpty());
    }
    {
        SCOPED_TRACE("loading");
        // The file loaded is a FIFO: the load waits in its read, the descriptor open, until this
        // test writes the offsets.
        const std::string fifo = dir.file("load.fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opening a FIFO for both reading and writing doesn't wait on Linux, and it provides a
        // writer, so the load's own open doesn't wait either and goes on to its read.
        const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        bool loaded = false;
        std::thread load([&] { loaded = h.imu.loadCalibrationFile(fifo); });
        int fd = -1;
        eventually([&] { return (fd = descriptorOn(fifo, writer)) >= 0; });
        // An expectation and not an assertion: returning here would destroy a joinable thread,
        // which ends the program. The test has to carry on to the write and the join.
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        }
        const Block offsets = pattern(5);
        EXPECT_EQ(::write(writer, offsets.data(), offsets.size()), 22);
        // The writer is closed after the join, so the load has to finish with the 22 bytes alone
        // and can't depend on seeing the end of the file.
        load.join();
        ::close(writer);
        EXPECT_TRUE(loaded);
        EXPECT_EQ(h.chip.offsets(), offsets);
    }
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

    // Disabled: the file is not read again; the offsets the handle holds come back as after
    // any reset.
    h.imu.disableAutoCalibration();
    // Different content from what the handle holds, so the comparison below tells a restore from a
    // fresh read of the file.
    writeFile(path, bytes(pattern(9)));
    h.clearHistory();
    EXPECT_TRUE(h.imu.begin(OpMode::NDOF));
    EXPECT_EQ(h.count(sim::Op::Write, reg::ACC_OFFSET_X_LSB), 1u);
    EXPECT_EQ(h.chip.offsets(), offsets);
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
        // The path is a string shared with other threads and has its own mutex. The enabled flag
        // is set after it, so a check that sees the flag also finds the path.
        std::lock_guard<std::mutex> lock(d.impl.autoCalibrationMutex);
        d.impl.autoCalibrationPath = path;
    }
    d.impl.autoCalibrationEnabled = true;
    // 0xFE is 11 11 11 10 in binary: three levels at 3 and the magnetometer at 2, one step short
    // of full.
    d.chip.setCalibrationStatus(0xFE);  // magnetometer at 2
    d.takeMessages();
    d.impl.autoCalibrationCheck();
    EXPECT_THAT(d.takeMessages(), IsEmpty());
    EXPECT_FALSE(fs::exists(path));

    d.chip.setCalibrationStatus(0xFF);
    // Three checks with the chip fully calibrated must give one announcement: the first saves and
    // sets autoCalibrationSaved, the others find it set.
    d.impl.autoCalibrationCheck();
    d.impl.autoCalibrationCheck();
    d.impl.autoCalibrationCheck();
    const auto messages = d.takeMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), announce), 1);
    EXPECT_TRUE(d.impl.autoCalibrationSaved.load());
    EXPECT_EQ(readFile(path).size(), 22u);

    // begin() re-arms the save (after loading the file it just wrote); its reset cleared the
    // chip's calibration, and once the chip is fully calibrated again it saves again.
    ASSERT_TRUE(d.impl.begin(OpMode::NDOF));
    EXPECT_FALSE(d.impl.autoCalibrationSaved.load());
    d.chip.setCalibrationStatus(0xFF);
    d.takeMessages();
    d.impl.autoCalibrationCheck();
    EXPECT_THAT(d.takeMessages(), testing::Contains(announce));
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
    // The waits put the attempts at about 0, 10, 30, 70, 150, 310, 610 and 910 seconds. The next
    // would be due at about 1210, after the 1200 seconds simulated here.
    ASSERT_EQ(at.size(), 8u);
    const double waits[] = {10, 20, 40, 80, 160, 300, 300};
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        SCOPED_TRACE(i);
        // The wait runs from the end of the failed save (about 51 ms of mode switches).
        EXPECT_GE(at[i + 1] - at[i], waits[i]);
        // The margin of 0.2 s covers the roughly 0.05 s the failed save takes plus up to one 0.1 s
        // step until the next check.
        EXPECT_LE(at[i + 1] - at[i], waits[i] + 0.2);
    }
    EXPECT_FALSE(d.impl.autoCalibrationSaved.load());

    // A new path is tried at once, and a save that succeeds ends the waiting.
    TempDir dir;
    d.impl.enableAutoCalibration(dir.file("auto.bin"));
    // The clock has not moved since the loop, and some ten seconds of the last 300 are still to
    // run. The save happens now only because enabling a new path dropped that wait.
    d.impl.autoCalibrationCheck();
    EXPECT_TRUE(d.impl.autoCalibrationSaved.load());
    EXPECT_EQ(d.impl.autoSaveRetryAtUs.load(), 0);
}
