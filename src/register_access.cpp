// Reliable register access: the bus lock, retries, failure counters and recovery.
#include "clock.hpp"
#include "impl.hpp"

namespace orvane {
namespace {

struct RetryMessages {
    const char* retry;  // after every failed attempt
    const char* final;  // when the operation gives up
};

constexpr RetryMessages kRead8Messages{"I2C/UART read failed, retrying...",
                                       "I2C/UART read failed permanently"};
constexpr RetryMessages kWrite8Messages{"I2C/UART write failed, retrying...",
                                        "I2C/UART write failed permanently"};
constexpr RetryMessages kWriteLenMessages{"I2C/UART writeLen failed, retrying...",
                                          "I2C/UART writeLen failed permanently"};

constexpr int kRetryPauseMs = 5;
constexpr detail::Micros kReadLenPauseStep{500};

// Up to `retries` attempts, each holding the bus lock for one transaction; then one reconnect
// and a last try. The lock is released while logging and pausing, so other threads get the bus
// between the attempts of a failing operation.
template <class Raw>
bool retryWithReconnect(Impl& d, Raw raw, uint32_t Diagnostics::*counter,
                        const RetryMessages& messages, int retries) {
    d.retryPendingRestore();
    const bool configuring = d.sequence.heldByThisThread();  // a write of the recorded state
    for (int attempt = 0; attempt < retries; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(d.busMutex);
            if (d.open_i2c() && raw()) return true;
            if (d.i2cAddressHeld) return false;  // the open said why; no retry can get in
            ++(d.diag.*counter);
        }
        d.log(LogLevel::Warning, messages.retry);
        detail::sleepMs(kRetryPauseMs);
    }
    {
        // A reconnect is a configuration sequence of its own: it waits for any other one to end.
        std::lock_guard<SequenceLock> sequence(d.sequence);
        std::lock_guard<std::mutex> lock(d.busMutex);
        if (d.reconnect() && raw()) return true;
        ++(d.diag.*counter);
        // A configuration write that never landed leaves the chip out of step with what the
        // handle recorded (a placement, a mode): the next access outside a sequence restores it.
        if (configuring && counter == &Diagnostics::write_failures) d.restorePending = true;
    }
    d.log(LogLevel::Error, messages.final);
    return false;
}

// A sequence running on another thread shows in the epoch (odd) from before its first
// transaction until after its last. Checked with the bus lock held, which each of its
// transactions needs, no sequence can begin between the check and the transaction.
template <class Raw>
bool retryOutsideSequences(Impl& d, Raw raw, uint32_t Diagnostics::*counter,
                           const RetryMessages& messages, bool& busy) {
    busy = false;
    const bool ok = retryWithReconnect(
        d,
        [&] {
            busy = d.sequence.epoch() % 2 != 0 && !d.sequence.heldByThisThread();
            return busy || raw();
        },
        counter, messages, 3);
    return ok && !busy;
}

}  // namespace

bool BNO055::Impl::read8(uint8_t reg, uint8_t& value, int retries) {
    return retryWithReconnect(
        *this, [&] { return read8_raw(reg, value); }, &Diagnostics::read_failures, kRead8Messages,
        retries);
}

bool BNO055::Impl::write8(uint8_t reg, uint8_t value, int retries) {
    return retryWithReconnect(
        *this, [&] { return write8_raw(reg, value); }, &Diagnostics::write_failures,
        kWrite8Messages, retries);
}

bool BNO055::Impl::writeLen(uint8_t reg, const uint8_t* data, uint8_t len, int retries) {
    return retryWithReconnect(
        *this, [&] { return writeLen_raw(reg, data, len); }, &Diagnostics::write_failures,
        kWriteLenMessages, retries);
}

bool BNO055::Impl::read8OutsideSequences(uint8_t reg, uint8_t& value, bool& busy) {
    return retryOutsideSequences(
        *this, [&] { return read8_raw(reg, value); }, &Diagnostics::read_failures, kRead8Messages,
        busy);
}

bool BNO055::Impl::write8OutsideSequences(uint8_t reg, uint8_t value, bool& busy) {
    return retryOutsideSequences(
        *this, [&] { return write8_raw(reg, value); }, &Diagnostics::write_failures,
        kWrite8Messages, busy);
}

// The high-rate data path: quiet, short pauses, no chip reset. A frame that cannot be read
// after one bus reopen is dropped; the caller simply loses it.
bool BNO055::Impl::readLen(uint8_t reg, uint8_t* buffer, uint8_t len, int retries) {
    retryPendingRestore();
    for (int n = 1; n <= retries; ++n) {
        {
            std::lock_guard<std::mutex> lock(busMutex);
            if (open_i2c() && readLen_raw(reg, buffer, len)) return true;
            if (i2cAddressHeld) return false;  // as in retryWithReconnect
            ++diag.read_failures;
        }
        detail::sleepFor(n * kReadLenPauseStep);
    }
    {
        std::lock_guard<std::mutex> lock(busMutex);
        close_bus();
        if (open_i2c() && readLen_raw(reg, buffer, len)) return true;
        ++diag.read_failures;
    }
    log(LogLevel::Warning, "I2C/UART readLen drop (frame skipped)");
    return false;
}

namespace {

// Poll CHIP_ID with single raw reads until the chip answers as a BNO055. CHIP_ID and
// SYS_TRIGGER are on page 0 only: a chip that answers something else may have been left on page
// 1 (a sequence cut short, another program), so page 0 is selected once.
bool pollChipId(Impl& d, int polls) {
    bool pageSelected = false;
    for (int i = 0; i < polls; ++i) {
        uint8_t id = 0;
        if (d.read8_raw(reg::CHIP_ID, id)) {
            if (id == kChipId) return true;
            if (!pageSelected) {
                pageSelected = true;
                d.write8_raw(reg::PAGE_ID, 0x00);
                continue;
            }
        }
        detail::sleepMs(10);
    }
    return false;
}

}  // namespace

bool BNO055::Impl::reconnect() {
    ++diag.reconnect_attempts;
    log(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055...");
    close_bus();
    detail::sleepMs(100);
    if (!open_i2c()) return false;

    if (!pollChipId(*this, 100)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 not detected or failed to boot");
        return false;
    }
    // From the reset on, whatever fails leaves a chip that does not hold the recorded
    // configuration; later accesses restore it.
    restorePending = true;
    if (!write8_raw(reg::SYS_TRIGGER, 0x20)) {  // system reset
        log(LogLevel::Error, "Reconnection failed: could not write SYS_TRIGGER");
        return false;
    }
    detail::sleepMs(600);
    if (!pollChipId(*this, 50)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 did not boot after reset");
        return false;
    }
    detail::sleepMs(50);
    if (const std::optional<uint8_t> status = awaitInitialised(true);
        status && initialising(*status)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 still initialising after reset");
        return false;
    }
    if (!restoreRecordedConfiguration("Reconnection failed: could not write ", true)) return false;

    restorePending = false;
    log(LogLevel::Info, "BNO055 reconnected successfully and state restored");
    return true;
}

bool BNO055::Impl::restoreRecordedConfiguration(const std::string& failure, bool busHeld) {
    // One raw transaction, under the caller's bus lock or else under its own, so that other
    // threads' transactions run during the waits between them.
    auto transact = [&](auto raw) {
        if (busHeld) return raw();
        std::lock_guard<std::mutex> lock(busMutex);
        return open_i2c() && raw();
    };
    // Each step gives up on the first failed write, naming the register.
    auto step = [&](uint8_t r, uint8_t value, int waitMs, const char* name) {
        if (transact([&] { return write8_raw(r, value); })) {
            detail::sleepMs(waitMs);
            return true;
        }
        log(LogLevel::Error, failure + name);
        return false;
    };
    if (!step(reg::PWR_MODE, 0x00, 10, "PWR_MODE")) return false;
    if (!step(reg::PAGE_ID, 0x00, 0, "PAGE_ID")) return false;
    if (!step(reg::SYS_TRIGGER, extCrystal ? 0x80 : 0x00, 10, "SYS_TRIGGER")) return false;
    if (!step(reg::UNIT_SEL, unitSelection, 10, "UNIT_SEL")) return false;
    if (!step(reg::OPR_MODE, static_cast<uint8_t>(OpMode::Config), 25, "OPR_MODE")) return false;
    if (!step(reg::AXIS_MAP_CONFIG, axisRemap, 10, "AXIS_MAP_CONFIG")) return false;
    if (!step(reg::AXIS_MAP_SIGN, axisSign, 10, "AXIS_MAP_SIGN")) return false;
    if (offsetsCacheValid) {
        if (!transact(
                [&] { return writeLen_raw(reg::ACC_OFFSET_X_LSB, offsetsCache.data(), 22); })) {
            log(LogLevel::Error, failure + "ACC_OFFSET_X_LSB..MAG_RADIUS_MSB");
            return false;
        }
        detail::sleepMs(10);
    }
    if (amgSensorSettings) {
        // The AMG sensor settings of begin(), with its waits.
        if (!step(reg::PAGE_ID, 0x01, 5, "PAGE_ID")) return false;
        if (!step(reg::ACC_Config, kAmgAccConfig, 5, "ACC_Config")) return false;
        if (!step(reg::GYR_Config_0, kAmgGyrConfig0, 5, "GYR_Config_0")) return false;
        if (!step(reg::GYR_Config_1, kAmgGyrConfig1, 5, "GYR_Config_1")) return false;
        if (!step(reg::PAGE_ID, 0x00, 10, "PAGE_ID")) return false;
    }
    if (interruptRegisters &&
        !detail::writeInterruptRegisters(
            *interruptRegisters,
            [&](uint8_t r, uint8_t value, const char* name) { return step(r, value, 0, name); })) {
        return false;
    }
    // The recorded power mode, which the chip takes in configuration mode only.
    if (powerMode != kPowerNormal && !step(reg::PWR_MODE, powerMode, 10, "PWR_MODE")) return false;
    if (!step(reg::OPR_MODE, static_cast<uint8_t>(currentMode.load()), 30, "OPR_MODE"))
        return false;
    if (busHeld) {
        ++diag.configurations_restored;
    } else {
        std::lock_guard<std::mutex> lock(busMutex);
        ++diag.configurations_restored;
    }
    return true;
}

void BNO055::Impl::retryPendingRestore() {
    if (!restorePending || sequence.heldByThisThread()) return;
    std::lock_guard<SequenceLock> lockSequence(sequence);
    if (!restorePending) return;
    {
        std::lock_guard<std::mutex> lock(busMutex);
        if (!open_i2c()) return;
        // The chip may be in any mode: configuration mode first, so every register takes its
        // write.
        if (!write8_raw(reg::OPR_MODE, static_cast<uint8_t>(OpMode::Config))) {
            log(LogLevel::Error, "BNO055 restore failed: could not write OPR_MODE");
            return;
        }
    }
    detail::sleepMs(19);
    if (!restoreRecordedConfiguration("BNO055 restore failed: could not write ", false)) return;
    restorePending = false;
    log(LogLevel::Info, "BNO055 configuration restored");
}

Diagnostics BNO055::Impl::getDiagnostics() {
    std::lock_guard<std::mutex> lock(busMutex);
    return diag;
}

}  // namespace orvane
