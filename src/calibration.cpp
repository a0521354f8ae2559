// Calibration: status, the 22 offset registers, calibration files and automatic saving.
#include "clock.hpp"
#include "file_io.hpp"
#include "impl.hpp"

#include <algorithm>
#include <cstring>

namespace orvane {
namespace {

constexpr uint8_t kOffsetBytes = 22;
static_assert(sizeof(Offsets) == kOffsetBytes);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "Offsets mirrors the little-endian register block byte for byte");

// The chip needs a further 25 ms in configuration mode before its offset registers respond.
constexpr int kOffsetSettleMs = 25;

CalibrationStatus decodeCalibStat(uint8_t value) {
    return {static_cast<uint8_t>(value >> 6 & 3), static_cast<uint8_t>(value >> 4 & 3),
            static_cast<uint8_t>(value >> 2 & 3), static_cast<uint8_t>(value & 3)};
}

void enterConfigForOffsets(Impl& d) {
    d.currentMode = OpMode::Config;
    d.write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::Config));
    detail::sleepMs(19);
    detail::sleepMs(kOffsetSettleMs);
}

}  // namespace

std::optional<CalibrationStatus> BNO055::Impl::readCalibrationStatus() {
    uint8_t value = 0;
    if (!read8(reg::CALIB_STAT, value)) return std::nullopt;
    return decodeCalibStat(value);
}

// Each offsets access is one configuration sequence (see SequenceLock): it returns the chip to
// the mode the last caller asked for, whatever runs on other threads.
bool BNO055::Impl::getSensorOffsets(std::array<uint8_t, 22>& out) {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    const OpMode previous = currentMode.load();
    enterConfigForOffsets(*this);
    const bool ok = readLen(reg::ACC_OFFSET_X_LSB, out.data(), kOffsetBytes);
    currentMode = previous;
    write8(reg::OPR_MODE, static_cast<uint8_t>(previous));
    detail::sleepMs(previous == OpMode::Config ? 19 : 7);
    if (ok) {
        std::lock_guard<std::mutex> lock(busMutex);  // see offsetsCache
        offsetsCache = out;
        offsetsCacheValid = true;
    }
    return ok;
}

void BNO055::Impl::setSensorOffsets(const std::array<uint8_t, 22>& in) {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    {
        // Inside the sequence, so an offsets read already under way cannot record older offsets
        // over these; before the write, so a reconnect restores them even if it fails.
        std::lock_guard<std::mutex> lock(busMutex);
        offsetsCache = in;
        offsetsCacheValid = true;
    }
    const OpMode previous = currentMode.load();
    enterConfigForOffsets(*this);
    writeLen(reg::ACC_OFFSET_X_LSB, in.data(), kOffsetBytes);
    setMode(previous);
}

bool BNO055::Impl::saveCalibrationFile(std::string_view path) {
    const std::string file(path);
    const std::string openFailed = "Failed to open calibration file for writing: " + file;
    // Refused before the offsets are read: the system would write the file the part before the
    // NUL names.
    if (detail::holdsNul(file)) {
        log(LogLevel::Error, openFailed);
        return false;
    }
    std::array<uint8_t, 22> offsets{};
    if (!getSensorOffsets(offsets)) {
        log(LogLevel::Warning, "Failed to retrieve offsets. Sensor might not be configured.");
        return false;
    }
    switch (detail::saveFile(file, offsets.data(), offsets.size())) {
        case detail::SaveResult::OpenFailed: log(LogLevel::Error, openFailed); return false;
        case detail::SaveResult::WriteFailed:
            log(LogLevel::Error, "Failed to write calibration file: " + file);
            return false;
        case detail::SaveResult::SavedDirectoryNotSynced:
            log(LogLevel::Warning, "Saved calibration, but could not sync its directory: " + file);
            break;
        case detail::SaveResult::Saved: break;
    }
    log(LogLevel::Info, "Successfully saved calibration to: " + file);
    return true;
}

bool BNO055::Impl::loadCalibrationFile(std::string_view path) {
    const std::string file(path);
    std::array<uint8_t, 22> offsets{};
    const ssize_t got = detail::readFileStart(file, offsets.data(), offsets.size());
    if (got < 0) {  // a path holding a NUL included
        log(LogLevel::Error, "Failed to open calibration file for reading: " + file);
        return false;
    }
    if (got != kOffsetBytes) {
        log(LogLevel::Error, "Invalid calibration file size (expected 22 bytes): " + file);
        return false;
    }
    setSensorOffsets(offsets);
    log(LogLevel::Info, "Successfully loaded calibration from: " + file);
    return true;
}

void BNO055::Impl::loadAutoCalibration() {
    if (!autoCalibrationEnabled) return;
    autoCalibrationSaved = false;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(autoCalibrationMutex);
        path = autoCalibrationPath;
    }
    loadCalibrationFile(path);  // a missing or bad file does not fail bring-up
}

void BNO055::Impl::enableAutoCalibration(std::string_view path) {
    {
        std::lock_guard<std::mutex> lock(autoCalibrationMutex);
        autoCalibrationPath = std::string(path);
    }
    autoSaveBackoffUs = 0;  // a new path (or a fixed one) is tried at once
    autoSaveRetryAtUs = 0;
    autoCalibrationEnabled = true;
}

void BNO055::Impl::autoCalibrationCheck() {
    if (!autoCalibrationEnabled || autoCalibrationSaved) return;
    if (detail::clock().now().count() < autoSaveRetryAtUs) return;
    const std::optional<CalibrationStatus> status = readCalibrationStatus();
    if (!status || !status->isFullyCalibrated()) return;
    log(LogLevel::Info, "Sensor fully calibrated. Auto-saving calibration offsets...");
    std::string path;
    {
        std::lock_guard<std::mutex> lock(autoCalibrationMutex);
        path = autoCalibrationPath;
    }
    if (saveCalibrationFile(path)) {
        autoCalibrationSaved = true;
        autoSaveBackoffUs = 0;
        autoSaveRetryAtUs = 0;
        return;
    }
    // Each save holds the chip in configuration mode for about 50 ms: a save that keeps failing
    // must not take the stream with it. Wait 10 s, doubling up to 5 minutes.
    constexpr int64_t kFirstWaitUs = 10'000'000, kLongestWaitUs = 300'000'000;
    const int64_t previous = autoSaveBackoffUs;
    const int64_t wait = previous == 0 ? kFirstWaitUs : std::min(2 * previous, kLongestWaitUs);
    autoSaveBackoffUs = wait;
    autoSaveRetryAtUs = detail::clock().now().count() + wait;
}

// Public face.
CalibrationStatus BNO055::getCalibrationStatus() {
    const std::optional<CalibrationStatus> status = impl_->readCalibrationStatus();
    if (!status) throw IMUError("Failed to get calibration status");
    return *status;
}

bool BNO055::getSensorOffsets(std::array<uint8_t, 22>& out) {
    return impl_->getSensorOffsets(out);
}

bool BNO055::getSensorOffsets(Offsets& out) {
    std::array<uint8_t, 22> bytes{};
    if (!impl_->getSensorOffsets(bytes)) return false;
    std::memcpy(&out, bytes.data(), bytes.size());
    return true;
}

void BNO055::setSensorOffsets(const std::array<uint8_t, 22>& in) {
    impl_->setSensorOffsets(in);
}

void BNO055::setSensorOffsets(const Offsets& in) {
    std::array<uint8_t, 22> bytes{};
    std::memcpy(bytes.data(), &in, bytes.size());
    impl_->setSensorOffsets(bytes);
}

bool BNO055::saveCalibrationFile(std::string_view path) {
    return impl_->saveCalibrationFile(path);
}

bool BNO055::loadCalibrationFile(std::string_view path) {
    return impl_->loadCalibrationFile(path);
}

void BNO055::enableAutoCalibration(std::string_view path) {
    impl_->enableAutoCalibration(path);
}

void BNO055::disableAutoCalibration() {
    impl_->autoCalibrationEnabled = false;
}

}  // namespace orvane
