// calibrate, save-cal and load-cal: calibration progress and the 22-byte calibration files.
#include "tools/orvanectl/calibration.hpp"

#include "internal/unique_fd.hpp"
#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/device.hpp"
#include "tools/orvanectl/files.hpp"
#include "tools/orvanectl/output.hpp"
#include "tools/orvanectl/terminal.hpp"
#include "tools/orvanectl/threads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace orvanectl {

namespace {

using orvane::BNO055;
using orvane::CalibrationStatus;
using orvane::Offsets;

// Eleven offsets of two bytes each, the amount decodeOffsets reads. Both callers of readFileStart
// compare its result with this size before decoding.
constexpr size_t kCalibrationFileBytes = 22;

// Up to `limit` bytes from the start of `path`.
std::vector<uint8_t> readFileStart(const std::string& path, size_t limit) {
    const orvane::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) throw Failure("cannot read " + path + ": " + errnoText(errno));
    std::vector<uint8_t> bytes(limit);
    size_t have = 0;
    // A single read may return fewer bytes than asked, so the loop goes on until the limit or end
    // of file. A signal that cuts a read short (EINTR) only causes a retry.
    while (have < limit) {
        const ssize_t n = ::read(file.get(), bytes.data() + have, limit - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("cannot read " + path + ": " + errnoText(errno));
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    // The vector shrinks to what was really read, so its size tells the caller that the file was
    // short. A file longer than the limit looks the same as one of exactly that length.
    bytes.resize(have);
    return bytes;
}

// Offsets in register order from the bytes of a calibration file (little-endian words).
Offsets decodeOffsets(const std::vector<uint8_t>& bytes) {
    // Nothing here checks the length: the loop indexes bytes 0 to 21, so the caller must pass at
    // least 22.
    std::array<int16_t, 11> words{};
    for (size_t i = 0; i < words.size(); ++i) {
        // The low byte comes first, and the shift binds tighter than the "|". Bytes F6 FF give
        // 0xFFF6, which the cast to int16_t turns into -10.
        const auto u = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        words[i] = static_cast<int16_t>(u);
    }
    // The words are placed by position, so this relies on Offsets declaring its fields in the
    // order the file stores them. Reordering either side would mix up sensors without a compile
    // error.
    return {words[0], words[1], words[2], words[3], words[4], words[5],
            words[6], words[7], words[8], words[9], words[10]};
}

// Compares the eleven fields exactly, with no tolerance, because runLoadCal expects the chip to
// return the very words that were in the file.
bool sameOffsets(const Offsets& a, const Offsets& b) {
    return a.accelOffsetX == b.accelOffsetX && a.accelOffsetY == b.accelOffsetY &&
           a.accelOffsetZ == b.accelOffsetZ && a.magOffsetX == b.magOffsetX &&
           a.magOffsetY == b.magOffsetY && a.magOffsetZ == b.magOffsetZ &&
           a.gyroOffsetX == b.gyroOffsetX && a.gyroOffsetY == b.gyroOffsetY &&
           a.gyroOffsetZ == b.gyroOffsetZ && a.accelRadius == b.accelRadius &&
           a.magRadius == b.magRadius;
}

// As "key: value" lines, in the chip's units.
void printOffsets(const Offsets& f) {
    std::printf("accel_offset: x=%d y=%d z=%d\n", f.accelOffsetX, f.accelOffsetY, f.accelOffsetZ);
    std::printf("mag_offset: x=%d y=%d z=%d\n", f.magOffsetX, f.magOffsetY, f.magOffsetZ);
    std::printf("gyro_offset: x=%d y=%d z=%d\n", f.gyroOffsetX, f.gyroOffsetY, f.gyroOffsetZ);
    std::printf("accel_radius: %d\n", f.accelRadius);
    std::printf("mag_radius: %d\n", f.magRadius);
}

// Checked before bring-up and the long wait for calibration, so the user learns it at once.
void checkWritable(const std::string& path) {
    if (const std::optional<std::string> reason = whyNotWritable(path))
        throw Failure("could not save the calibration to " + path + ": " + *reason);
}

// After a failed save: the system's reason when one can be found now.
[[noreturn]] void saveFailed(const std::string& path) {
    // Throws with a reason if whyNotWritable finds one; otherwise control reaches the general
    // message below. Either way this function does not return, as [[noreturn]] promises.
    checkWritable(path);
    throw Failure("could not save the calibration to " + path);
}

}  // namespace

// Appends one hint per level below 3, in the order gyro, accel, mag, sys. Gyro 2 and mag 0 with
// accel 3 give "gyro: keep still; mag: figure-eight" in brief form. calibrationProgress cuts the
// text at the "; " separators, so no hint may contain one itself.
std::string calibrationHints(const CalibrationStatus& s, bool brief) {
    std::string hints;
    auto add = [&hints, brief](const char* hint, const char* briefHint) {
        if (!hints.empty()) hints += "; ";
        hints += brief ? briefHint : hint;
    };
    if (s.gyro < 3) add("gyro: keep still for a few seconds", "gyro: keep still");
    if (s.accel < 3)
        add("accel: hold still in six orientations, each face up in turn",
            "accel: six orientations");
    if (s.mag < 3) add("mag: move slowly in a figure-eight", "mag: figure-eight");
    // The sys hint waits until the three sensors are at 3, so with sys 0 and gyro 2 only the gyro
    // hint appears. Some hint is still given whenever any level is below 3.
    if (s.sys < 3 && s.gyro == 3 && s.accel == 3 && s.mag == 3)
        add("sys: keep moving gently until it settles", "sys: keep moving");
    return hints;
}

std::string calibrationProgress(const CalibrationStatus& s, int columns) {
    const std::string levels = "calibration: " + calibrationLevels(s);
    const std::string hints = calibrationHints(s, false);
    if (hints.empty()) return fitToWidth(levels, columns);
    const std::string line = levels + "  (" + hints + ")";
    if (columns <= 0 || displayWidth(line) <= columns) return line;
    // Too wide: the brief hints, as many as fit, "…" standing for the rest.
    const std::string brief = calibrationHints(s, true);
    // Each pass cuts the text at the previous separator, dropping the last hint still kept. "gyro:
    // keep still; mag: figure-eight" is tried whole (end 35), then as "gyro: keep still; …" (end
    // 16); after that rfind finds no separator and the loop ends.
    for (size_t end = brief.size(); end != std::string::npos; end = brief.rfind("; ", end - 1)) {
        const std::string shown =
            levels + "  (" + brief.substr(0, end) + (end == brief.size() ? ")" : "; …)");
        if (displayWidth(shown) <= columns) return shown;
        // With end at 0, end - 1 would wrap round to npos and rfind would search from the end of
        // the text again.
        if (end == 0) break;
    }
    return fitToWidth(levels, columns);
}

int runCalibrate(const BusSettings& o, const CalibrateSettings& settings) {
    if (settings.savePath) checkWritable(*settings.savePath);
    Mailbox mailbox;
    // The callback holds a reference to mailbox, so mailbox is declared first and destroyed last.
    // Watching starts before bring-up, so a stop request made during it is recorded too.
    SignalWatcher signals([&mailbox] { mailbox.requestStop(); });
    BNO055 imu = openChip(o, &mailbox);

    LiveLine live(::isatty(STDOUT_FILENO));
    // Driver trouble shows as one status line until the chip answers again.
    WaitStatus stalled(chipPlace(o));
    const auto start = std::chrono::steady_clock::now();
    std::optional<CalibrationStatus> shown;
    CalibrationStatus status;
    bool done = false;
    while (!mailbox.stopRequested()) {
        try {
            // When this throws, status keeps the previous reading, and the rest of the pass works
            // with that.
            status = imu.getCalibrationStatus();
            stalled.stop();
        } catch (const orvane::IMUError&) {
            // Already reported by the driver; a later poll may succeed.
        }
        done = status.isFullyCalibrated();
        const bool changed = !shown || shown->sys != status.sys || shown->gyro != status.gyro ||
                             shown->accel != status.accel || shown->mag != status.mag;
        // A terminal line is redrawn on a resize as well as on a change, since its width decides
        // which hints fit. Other output gets a new line only when a level changes.
        if (live.active && (changed || live.resized())) {
            live.show(calibrationProgress(status, live.width()));
            shown = status;
        } else if (changed) {
            std::printf("%s\n", calibrationProgress(status).c_str());
            // Output to a pipe or file is normally block-buffered, so without the flush a reader
            // would see progress late.
            std::fflush(stdout);
            shown = status;
        }
        // Tested before the timeout, so a reading that completes the calibration counts as success
        // even if time has just run out.
        if (done) break;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Coming after the poll, this allows one reading even with a timeout of 0.
        if (settings.timeoutS && elapsed >= *settings.timeoutS) break;
        mailbox.waitForStop(std::chrono::milliseconds(100));
    }
    live.end(mailbox.stopRequested());

    // Without done, the loop ended by a stop request or by the timeout. Once the stop is ruled out
    // timeoutS must hold a value, which makes the dereference below valid.
    if (!done) {
        const std::string levels = calibrationLevels(status);
        if (mailbox.stopRequested()) throw Failure("interrupted before full calibration");
        throw Failure(
            format("not fully calibrated after %g s (%s)", *settings.timeoutS, levels.c_str()));
    }
    std::printf("calibrated: yes\n");
    if (settings.savePath) {
        if (!imu.saveCalibrationFile(*settings.savePath)) saveFailed(*settings.savePath);
        std::printf("saved: %s\n", settings.savePath->c_str());
    }
    return kExitOk;
}

int runSaveCal(const BusSettings& o, const std::string& path) {
    checkWritable(path);
    BNO055 imu = openChip(o);
    try {
        const CalibrationStatus s = imu.getCalibrationStatus();
        if (!s.isFullyCalibrated())
            warn(o.minLevel, "the chip is not fully calibrated (" + calibrationLevels(s) +
                                 "): the saved offsets may be poor");
    } catch (const orvane::IMUError&) {
        // Only the warning is lost; the offsets can still be saved.
    }
    if (!imu.saveCalibrationFile(path)) saveFailed(path);
    // Show what landed in the file, read back from it.
    const std::vector<uint8_t> bytes = readFileStart(path, kCalibrationFileBytes);
    // readFileStart returns at most 22 bytes, so a different size means fewer, and decodeOffsets
    // would read past the end.
    if (bytes.size() != kCalibrationFileBytes) throw Failure(path + " is incomplete");
    std::printf("saved: %s\n", path.c_str());
    printOffsets(decodeOffsets(bytes));
    return kExitOk;
}

int runLoadCal(const BusSettings& o, const std::string& path) {
    // Checked before bring-up, which takes most of a second, and for a clearer message.
    const std::vector<uint8_t> bytes = readFileStart(path, kCalibrationFileBytes);
    // A short file ends the command before the chip is opened. A longer one passes, and only its
    // first 22 bytes are compared later.
    if (bytes.size() < kCalibrationFileBytes) {
        throw Failure(format("%s holds %zu bytes; a calibration file holds %zu", path.c_str(),
                             bytes.size(), kCalibrationFileBytes));
    }
    BNO055 imu = openChip(o);
    if (!imu.loadCalibrationFile(path))
        throw Failure("could not load the calibration from " + path);
    // A failed offset write shows only in the driver's log, so confirm what the chip holds.
    Offsets chip;
    if (!imu.getSensorOffsets(chip)) throw Failure("could not read the offsets back from the chip");
    std::printf("loaded: %s\n", path.c_str());
    printOffsets(chip);
    // The offsets are printed before this comparison, so after a mismatch the user can still see
    // what the chip holds.
    if (!sameOffsets(chip, decodeOffsets(bytes)))
        throw Failure("the chip reads back other offsets than " + path + " holds");
    return kExitOk;
}

}  // namespace orvanectl
