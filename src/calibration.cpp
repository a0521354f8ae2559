// Calibration: status, the 22 offset registers, calibration files and automatic saving.
#include "clock.hpp"
#include "impl.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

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

void enterConfigForOffsets(BNO055::Impl& d) {
    d.currentMode = OpMode::Config;
    d.write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::Config));
    detail::sleepMs(19);
    detail::sleepMs(kOffsetSettleMs);
}

bool writeFully(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the new file must land: the file a symbolic link points to, so the link survives.
std::string replacementTarget(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved)) return resolved;
    }
    return path;
}

enum class SaveError { None, Open, Write };

// The target always holds either its old content or the complete new 22 bytes: write a
// temporary file beside it, sync it, then rename it over the target.
SaveError replaceFileAtomically(const std::string& path, const uint8_t* data, size_t size) {
    const std::string target = replacementTarget(path);
    std::string temp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return SaveError::Open;
    }
    if (fd < 0) return SaveError::Open;
    UniqueFd file(fd);

    // Keep the permissions of the file being replaced.
    struct stat old;
    bool ok = true;
    if (::stat(target.c_str(), &old) == 0) ok = ::fchmod(file.get(), old.st_mode & 07777) == 0;
    ok = ok && writeFully(file.get(), data, size) && ::fsync(file.get()) == 0;
    ok = file.close() && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return SaveError::Write;
    }
    // Make the rename itself durable.
    UniqueFd dir(::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return SaveError::Write;
    return SaveError::None;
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
        // A reconnect reads the cache under the bus lock on whichever thread hit the failure.
        std::lock_guard<std::mutex> lock(busMutex);
        offsetsCache = out;
        offsetsCacheValid = true;
    }
    return ok;
}

void BNO055::Impl::setSensorOffsets(const std::array<uint8_t, 22>& in) {
    {
        // First, so a reconnect restores these offsets even if the write below fails.
        std::lock_guard<std::mutex> lock(busMutex);
        offsetsCache = in;
        offsetsCacheValid = true;
    }
    std::lock_guard<SequenceLock> lockSequence(sequence);
    const OpMode previous = currentMode.load();
    enterConfigForOffsets(*this);
    writeLen(reg::ACC_OFFSET_X_LSB, in.data(), kOffsetBytes);
    setMode(previous);
}

bool BNO055::Impl::saveCalibrationFile(std::string_view path) {
    std::array<uint8_t, 22> offsets{};
    if (!getSensorOffsets(offsets)) {
        log(LogLevel::Warning, "Failed to retrieve offsets. Sensor might not be configured.");
        return false;
    }
    const std::string file(path);
    switch (replaceFileAtomically(file, offsets.data(), offsets.size())) {
        case SaveError::Open:
            log(LogLevel::Error, "Failed to open calibration file for writing: " + file);
            return false;
        case SaveError::Write:
            log(LogLevel::Error, "Failed to write calibration file: " + file);
            return false;
        case SaveError::None: break;
    }
    log(LogLevel::Info, "Successfully saved calibration to: " + file);
    return true;
}

bool BNO055::Impl::loadCalibrationFile(std::string_view path) {
    const std::string file(path);
    std::ifstream in(file, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        log(LogLevel::Error, "Failed to open calibration file for reading: " + file);
        return false;
    }
    std::array<uint8_t, 22> offsets{};
    in.read(reinterpret_cast<char*>(offsets.data()), kOffsetBytes);
    if (in.gcount() != kOffsetBytes) {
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
