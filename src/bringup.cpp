// Bring-up and configuration. Every change is recorded in the handle first, because a
// reconnect writes the recorded configuration back to a chip that lost it.
#include "clock.hpp"
#include "impl.hpp"

#include <cstdio>
#include <iterator>
#include <string>

namespace orvane {
namespace {

constexpr int kToConfigMs = 19;   // operating mode -> configuration mode
constexpr int kFromConfigMs = 7;  // configuration mode -> operating mode
constexpr int kPollPauseMs = 10;

uint8_t byte(OpMode mode) {
    return static_cast<uint8_t>(mode);
}

// Indexed by the chip's OPR_MODE code.
constexpr const char* kModeNames[] = {
    "Config", "AccOnly", "MagOnly", "GyroOnly", "AccMag",       "AccGyro", "MagGyro",
    "AMG",    "IMUPlus", "Compass", "M4G",      "NDOF_FMC_Off", "NDOF",
};
static_assert(std::size(kModeNames) == static_cast<size_t>(OpMode::NDOF) + 1,
              "one name per operation mode, in code order");

int switchWaitMs(OpMode to) {
    return to == OpMode::Config ? kToConfigMs : kFromConfigMs;
}

// One detection poll: a single read attempt (with the register layer's recovery step behind
// it). `id` keeps the last value read successfully.
bool detectionPoll(Impl& d, uint8_t& id) {
    uint8_t value = 0;
    if (d.read8(reg::CHIP_ID, value, 1))
        id = value;
    else
        return false;
    return id == kChipId;
}

bool detect(Impl& d, int polls, uint8_t& id) {
    for (int i = 0; i < polls; ++i) {
        if (detectionPoll(d, id)) return true;
        detail::sleepMs(kPollPauseMs);
    }
    return false;
}

// After the software reset the chip is silent while it boots, which is no bus fault: each poll
// is one plain read, never retried, counted or recovered.
bool awaitBoot(Impl& d, int polls) {
    for (int i = 0; i < polls; ++i) {
        {
            std::lock_guard<std::mutex> lock(d.busMutex);
            uint8_t id = 0;
            if (d.open_i2c() && d.read8_raw(reg::CHIP_ID, id) && id == kChipId) return true;
        }
        detail::sleepMs(kPollPauseMs);
    }
    return false;
}

constexpr int kInitialisingPolls = 50;  // 10 ms apart: 500 ms beyond the boot

// SYS_STATUS while the chip initialises after a reset.
const char* initialisingStateName(uint8_t status) {
    return status == kStatusInitSystem ? "system initialisation" : "initialising peripherals";
}

// The datasheet's names of the SYS_ERR codes.
const char* systemErrorName(uint8_t code) {
    static constexpr const char* kNames[] = {
        "no error",
        "peripheral initialization error",
        "system initialization error",
        "self test result failed",
        "register map value out of range",
        "register map address out of range",
        "register map write error",
        "low power mode not available for selected operation mode",
        "accelerometer power mode not available",
        "fusion algorithm configuration error",
        "sensor configuration error",
    };
    return code < std::size(kNames) ? kNames[code] : "unknown error";
}

// The parts ST_RESULT reports failed, e.g. "magnetometer, gyroscope"; empty when all passed.
std::string selfTestFailures(uint8_t stResult) {
    static constexpr const char* kParts[] = {"accelerometer", "magnetometer", "gyroscope",
                                             "microcontroller"};
    std::string failed;
    for (unsigned bit = 0; bit < std::size(kParts); ++bit) {
        if (stResult & (1u << bit)) continue;
        if (!failed.empty()) failed += ", ";
        failed += kParts[bit];
    }
    return failed;
}

// A reset chip answers before it has initialised (SYS_STATUS 3, then 2); begin() writes only
// once it has. Logs and returns false when it is still initialising after the wait, or
// reports a system error. A status that cannot be read is left to the writes to report.
bool initialised(Impl& d) {
    const std::optional<uint8_t> status = d.awaitInitialised(false);
    char text[120];
    if (status && initialising(*status)) {
        std::snprintf(text, sizeof text,
                      "BNO055 still initialising after software reset (SYS_STATUS %u: %s)", *status,
                      initialisingStateName(*status));
        d.log(LogLevel::Error, text);
        return false;
    }
    if (status == kStatusError) {
        uint8_t code = 0;
        if (!d.read8(reg::SYS_ERR, code)) return true;
        std::snprintf(text, sizeof text, "BNO055 system error %u: %s", code, systemErrorName(code));
        d.log(LogLevel::Error, text);
        return false;
    }
    return true;
}

// The first register write of a sequence that failed for good, if any.
class WriteFailures {
  public:
    explicit WriteFailures(Impl& d) : d_(d) {}
    // write8 with the register layer's retries and recovery; the sequence goes on either way.
    bool write(uint8_t reg, uint8_t value, const char* name) {
        const bool ok = d_.write8(reg, value);
        if (!ok && !first_) first_ = name;
        return ok;
    }
    void note(bool ok, const char* name) {
        if (!ok && !first_) first_ = name;
    }
    const char* first() const { return first_; }

  private:
    Impl& d_;
    const char* first_ = nullptr;
};

// Records and writes the operation mode, then waits for the switch; false when the write failed.
bool switchMode(Impl& d, OpMode mode) {
    d.currentMode = mode;
    const bool ok = d.write8(reg::OPR_MODE, byte(mode));
    detail::sleepMs(switchWaitMs(mode));
    return ok;
}

}  // namespace

std::optional<uint8_t> BNO055::Impl::awaitInitialised(bool busHeld) {
    std::optional<uint8_t> status;
    for (int i = 0; i < kInitialisingPolls; ++i) {
        {
            std::unique_lock<std::mutex> lock(busMutex, std::defer_lock);
            if (!busHeld) lock.lock();
            uint8_t value = 0;
            if ((busHeld || open_i2c()) && read8_raw(reg::SYS_STATUS, value)) status = value;
        }
        if (status && !initialising(*status)) break;
        detail::sleepMs(kPollPauseMs);
    }
    return status;
}

bool BNO055::Impl::begin(OpMode mode) {
    // One sequence from the first poll to the final mode: no other configuration change and no
    // reconnect interleaves with it, and readers skip the frames it spans.
    std::lock_guard<SequenceLock> lockSequence(sequence);
    {
        // Taken even here: begin() may run again while readers use the bus.
        std::lock_guard<std::mutex> lock(busMutex);
        if (!open_i2c()) return false;
    }

    uint8_t id = 0;
    if (!detect(*this, 100, id)) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", id);
        log(LogLevel::Error, std::string("BNO055 not detected. Found ID: 0x") + hex);
        return false;
    }

    WriteFailures failed(*this);
    currentMode = OpMode::Config;
    failed.write(reg::OPR_MODE, byte(OpMode::Config), "OPR_MODE");
    detail::sleepMs(kToConfigMs);

    failed.write(reg::SYS_TRIGGER, 0x20, "SYS_TRIGGER");  // software reset
    detail::sleepMs(600);
    if (!awaitBoot(*this, 50)) {
        log(LogLevel::Error, "BNO055 did not respond after software reset");
        return false;
    }
    detail::sleepMs(50);
    if (!initialised(*this)) return false;
    // The power-on self-test's verdict. A failed sensor does not stop the sequence: a caller
    // may still want what the others measure.
    uint8_t stResult = 0x0F;
    std::string selfTestFailed;
    if (read8(reg::ST_RESULT, stResult)) selfTestFailed = selfTestFailures(stResult);

    powerMode = kPowerNormal;
    failed.write(reg::PWR_MODE, kPowerNormal, "PWR_MODE");
    detail::sleepMs(10);
    failed.write(reg::PAGE_ID, 0x00, "PAGE_ID");
    unitSelection = 0x00;
    failed.write(reg::UNIT_SEL, 0x00, "UNIT_SEL");
    detail::sleepMs(10);
    // The recorded clock source (the internal one unless chosen otherwise), without a reset.
    failed.write(reg::SYS_TRIGGER, extCrystal ? 0x80 : 0x00, "SYS_TRIGGER");
    detail::sleepMs(10);

    // The recorded placement, which the reset has just undone; nothing to write at the chip's
    // own defaults.
    if (axisRemap != static_cast<uint8_t>(AxisMapConfig::P1)) {
        failed.write(reg::AXIS_MAP_CONFIG, axisRemap, "AXIS_MAP_CONFIG");
        detail::sleepMs(10);
    }
    if (axisSign != static_cast<uint8_t>(AxisMapSign::P1)) {
        failed.write(reg::AXIS_MAP_SIGN, axisSign, "AXIS_MAP_SIGN");
        detail::sleepMs(10);
    }

    // The recorded offsets (read, set or loaded before), which the reset has just cleared.
    if (offsetsCacheValid) {
        failed.note(writeLen(reg::ACC_OFFSET_X_LSB, offsetsCache.data(),
                             static_cast<uint8_t>(offsetsCache.size())),
                    "ACC_OFFSET_X_LSB..MAG_RADIUS_MSB");
        detail::sleepMs(10);
    }

    amgSensorSettings = mode == OpMode::AMG;
    if (mode == OpMode::AMG) {
        // Raw sensors at their fastest.
        log(LogLevel::Info, "AMG mode: overclocking sub-sensors to maximum physical ODR.");
        failed.write(reg::PAGE_ID, 0x01, "PAGE_ID");
        detail::sleepMs(5);
        failed.write(reg::ACC_Config, kAmgAccConfig, "ACC_Config");
        detail::sleepMs(5);
        failed.write(reg::GYR_Config_0, kAmgGyrConfig0, "GYR_Config_0");
        detail::sleepMs(5);
        failed.write(reg::GYR_Config_1, kAmgGyrConfig1, "GYR_Config_1");
        detail::sleepMs(5);
        failed.write(reg::PAGE_ID, 0x00, "PAGE_ID");
        detail::sleepMs(10);
    }
    // The recorded interrupt settings, which the reset has just undone; none recorded: the
    // chip's own are left alone.
    if (interruptRegisters) {
        detail::writeInterruptRegisters(*interruptRegisters,
                                        [&](uint8_t r, uint8_t value, const char* name) {
                                            return failed.write(r, value, name);
                                        });
    }

    failed.note(switchMode(*this, mode), "OPR_MODE");
    detail::sleepMs(20);

    if (failed.first()) {
        // The chip is not in the configuration begin() promises: say so instead of succeeding.
        log(LogLevel::Error,
            std::string("BNO055 initialisation failed: could not write ") + failed.first());
        return false;
    }
    restorePending = false;
    loadAutoCalibration();
    if (!selfTestFailed.empty()) {
        log(LogLevel::Error, "self-test failed: " + selfTestFailed);
        return false;
    }
    return true;
}

bool BNO055::Impl::reset() {
    std::lock_guard<SequenceLock> lockSequence(sequence);  // the mode to return to is settled
    log(LogLevel::Info, "Performing hardware reset...");
    return begin(currentMode.load());
}

void BNO055::Impl::setMode(OpMode mode) {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    restoreIfResetItself();  // as a configuration window does
    switchMode(*this, mode);
}

std::optional<uint8_t> BNO055::Impl::probe() {
    constexpr detail::Micros kProbeTime{1000000};
    const detail::Micros start = detail::clock().now();
    std::optional<uint8_t> id;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(busMutex);
            if (!open_i2c()) return std::nullopt;  // logged by the open
            uint8_t value = 0;
            if (read8_raw(reg::CHIP_ID, value)) id = value;
        }
        if (id == kChipId || detail::clock().now() - start >= kProbeTime) return id;
        detail::sleepMs(100);
    }
}

void BNO055::Impl::close() {
    stopReader(asyncReader);
    stopReader(rawReader);
    stopReader(irqReader);
    stopReader(motionReader);
    std::lock_guard<std::mutex> lock(busMutex);
    close_bus();
}

OpMode BNO055::Impl::getMode() {
    uint8_t value = 0;
    if (!read8(reg::OPR_MODE, value)) throw IMUError("Failed to get OPR_MODE");
    return static_cast<OpMode>(value);
}

// The chip takes configuration writes only in configuration mode. currentMode says Config for
// the duration, so a reconnect inside the window restores configuration mode, not the old one.
// The window is one sequence, so the mode it returns to is the one the last caller asked for.
template <class Writes>
void configurationWindow(Impl& d, Writes writes) {
    std::lock_guard<SequenceLock> lockSequence(d.sequence);
    // A chip that reset itself since the readers last looked shows configuration mode with its
    // defaults. A change that ends in the recorded mode would hide the reset from every later
    // look and leave the chip without the rest of its configuration, so each change looks
    // first (its own value is recorded before the look, so a restore writes it too).
    d.restoreIfResetItself();
    const OpMode previous = d.currentMode.load();
    d.currentMode = OpMode::Config;
    d.write8(reg::OPR_MODE, byte(OpMode::Config));
    detail::sleepMs(kToConfigMs);
    writes();
    d.currentMode = previous;
    d.write8(reg::OPR_MODE, byte(previous));
    detail::sleepMs(switchWaitMs(previous));
}

void BNO055::Impl::inConfigurationWindow(const std::function<void()>& writes) {
    configurationWindow(*this, writes);
}

void BNO055::Impl::setAxisRemap(AxisMapConfig config) {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    axisRemap = static_cast<uint8_t>(config);
    configurationWindow(*this, [&] { write8(reg::AXIS_MAP_CONFIG, static_cast<uint8_t>(config)); });
}

void BNO055::Impl::setAxisSign(AxisMapSign sign) {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    axisSign = static_cast<uint8_t>(sign);
    configurationWindow(*this, [&] { write8(reg::AXIS_MAP_SIGN, static_cast<uint8_t>(sign)); });
}

void BNO055::Impl::setExtCrystalUse(bool use) {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    extCrystal = use;
    configurationWindow(*this, [&] {
        write8(reg::PAGE_ID, 0x00);
        write8(reg::SYS_TRIGGER, use ? 0x80 : 0x00);
    });
}

void BNO055::Impl::enterSuspendMode() {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    powerMode = kPowerSuspend;
    currentMode = OpMode::Config;
    write8(reg::OPR_MODE, byte(OpMode::Config));
    detail::sleepMs(kToConfigMs);
    detail::sleepMs(25);
    write8(reg::PWR_MODE, 0x02);
    detail::sleepMs(10);
}

void BNO055::Impl::enterLowPowerMode() {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    const bool suspended = powerMode == kPowerSuspend;
    powerMode = kPowerLow;
    configurationWindow(*this, [&] {
        // Out of suspend the chip goes through normal mode.
        if (suspended) write8(reg::PWR_MODE, kPowerNormal);
        write8(reg::PWR_MODE, kPowerLow);
        detail::sleepMs(10);
    });
}

void BNO055::Impl::enterNormalMode() {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    powerMode = kPowerNormal;
    const OpMode mode = currentMode.load();
    // The chip takes PWR_MODE in configuration mode only: after setMode() while suspended it
    // is in another mode, which would leave it suspended.
    if (mode != OpMode::Config) {
        write8(reg::OPR_MODE, byte(OpMode::Config));
        detail::sleepMs(kToConfigMs);
    }
    write8(reg::PWR_MODE, 0x00);
    detail::sleepMs(10);
    write8(reg::OPR_MODE, byte(mode));
    detail::sleepMs(switchWaitMs(mode));
    detail::sleepMs(20);
}

// Public face.
const char* modeName(OpMode mode) {
    const size_t code = byte(mode);
    return code < std::size(kModeNames) ? kModeNames[code] : nullptr;
}
bool BNO055::begin(OpMode mode) {
    return impl_->begin(mode);
}
bool BNO055::reset() {
    return impl_->reset();
}
std::optional<uint8_t> BNO055::probe() {
    return impl_->probe();
}
void BNO055::close() {
    impl_->close();
}
void BNO055::setMode(OpMode mode) {
    impl_->setMode(mode);
}
OpMode BNO055::getMode() {
    return impl_->getMode();
}
void BNO055::setAxisRemap(AxisMapConfig config) {
    impl_->setAxisRemap(config);
}
void BNO055::setAxisSign(AxisMapSign sign) {
    impl_->setAxisSign(sign);
}
void BNO055::setExtCrystalUse(bool use) {
    impl_->setExtCrystalUse(use);
}
void BNO055::enterSuspendMode() {
    impl_->enterSuspendMode();
}
void BNO055::enterLowPowerMode() {
    impl_->enterLowPowerMode();
}
void BNO055::enterNormalMode() {
    impl_->enterNormalMode();
}
Diagnostics BNO055::getDiagnostics() const {
    return impl_->getDiagnostics();
}

}  // namespace orvane
