// Bring-up and configuration. Every change is recorded in the handle first, because a
// reconnect writes the recorded configuration back to a chip that lost it.
#include "clock.hpp"
#include "impl.hpp"

#include <cstdio>

namespace orvane {
namespace {

constexpr int kToConfigMs = 19;   // operating mode -> configuration mode
constexpr int kFromConfigMs = 7;  // configuration mode -> operating mode
constexpr int kPollPauseMs = 10;

uint8_t byte(OpMode mode) {
    return static_cast<uint8_t>(mode);
}

int switchWaitMs(OpMode to) {
    return to == OpMode::Config ? kToConfigMs : kFromConfigMs;
}

// One detection poll: a single read attempt (with the register layer's recovery step behind
// it). `id` keeps the last value read successfully.
bool detectionPoll(BNO055::Impl& d, uint8_t& id) {
    uint8_t value = 0;
    if (d.read8(reg::CHIP_ID, value, 1))
        id = value;
    else
        return false;
    return id == kChipId;
}

bool detect(BNO055::Impl& d, int polls, uint8_t& id) {
    for (int i = 0; i < polls; ++i) {
        if (detectionPoll(d, id)) return true;
        detail::sleepMs(kPollPauseMs);
    }
    return false;
}

}  // namespace

bool BNO055::Impl::begin(OpMode mode) {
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

    currentMode = OpMode::Config;
    write8(reg::OPR_MODE, byte(OpMode::Config));
    detail::sleepMs(kToConfigMs);

    write8(reg::SYS_TRIGGER, 0x20);  // software reset
    detail::sleepMs(600);
    if (!detect(*this, 50, id)) {
        log(LogLevel::Error, "BNO055 did not respond after software reset");
        return false;
    }
    detail::sleepMs(50);

    write8(reg::PWR_MODE, 0x00);  // normal power
    detail::sleepMs(10);
    write8(reg::PAGE_ID, 0x00);
    unitSelection = 0x00;
    write8(reg::UNIT_SEL, 0x00);
    detail::sleepMs(10);
    write8(reg::SYS_TRIGGER, 0x00);  // internal clock, no reset
    detail::sleepMs(10);

    if (mode == OpMode::AMG) {
        // Raw sensors at their fastest: accelerometer ±4 g, 1000 Hz; gyroscope 2000 °/s,
        // 523 Hz, normal power.
        log(LogLevel::Info, "AMG mode: overclocking sub-sensors to maximum physical ODR.");
        write8(reg::PAGE_ID, 0x01);
        detail::sleepMs(5);
        write8(reg::ACC_Config, 0x1D);
        detail::sleepMs(5);
        write8(reg::GYR_Config_0, 0x00);
        detail::sleepMs(5);
        write8(reg::GYR_Config_1, 0x00);
        detail::sleepMs(5);
        write8(reg::PAGE_ID, 0x00);
        detail::sleepMs(10);
    }

    setMode(mode);
    detail::sleepMs(20);

    loadAutoCalibration();
    return true;
}

bool BNO055::Impl::reset() {
    log(LogLevel::Info, "Performing hardware reset...");
    return begin(currentMode.load());
}

void BNO055::Impl::setMode(OpMode mode) {
    currentMode = mode;
    write8(reg::OPR_MODE, byte(mode));
    detail::sleepMs(switchWaitMs(mode));
}

OpMode BNO055::Impl::getMode() {
    uint8_t value = 0;
    if (!read8(reg::OPR_MODE, value)) throw IMUError("Failed to get OPR_MODE");
    return static_cast<OpMode>(value);
}

// The chip takes configuration writes only in configuration mode. currentMode says Config for
// the duration, so a reconnect inside the window restores configuration mode, not the old one.
template <class Writes>
void configurationWindow(BNO055::Impl& d, Writes writes) {
    const OpMode previous = d.currentMode.load();
    d.currentMode = OpMode::Config;
    d.write8(reg::OPR_MODE, byte(OpMode::Config));
    detail::sleepMs(kToConfigMs);
    writes();
    d.currentMode = previous;
    d.write8(reg::OPR_MODE, byte(previous));
    detail::sleepMs(switchWaitMs(previous));
}

void BNO055::Impl::setAxisRemap(AxisMapConfig config) {
    axisRemap = static_cast<uint8_t>(config);
    configurationWindow(*this, [&] { write8(reg::AXIS_MAP_CONFIG, static_cast<uint8_t>(config)); });
}

void BNO055::Impl::setAxisSign(AxisMapSign sign) {
    axisSign = static_cast<uint8_t>(sign);
    configurationWindow(*this, [&] { write8(reg::AXIS_MAP_SIGN, static_cast<uint8_t>(sign)); });
}

void BNO055::Impl::setExtCrystalUse(bool use) {
    extCrystal = use;
    configurationWindow(*this, [&] {
        write8(reg::PAGE_ID, 0x00);
        write8(reg::SYS_TRIGGER, use ? 0x80 : 0x00);
    });
}

void BNO055::Impl::enterSuspendMode() {
    currentMode = OpMode::Config;
    write8(reg::OPR_MODE, byte(OpMode::Config));
    detail::sleepMs(kToConfigMs);
    detail::sleepMs(25);
    write8(reg::PWR_MODE, 0x02);
    detail::sleepMs(10);
}

void BNO055::Impl::enterNormalMode() {
    write8(reg::PWR_MODE, 0x00);
    detail::sleepMs(10);
    const OpMode mode = currentMode.load();
    write8(reg::OPR_MODE, byte(mode));
    detail::sleepMs(switchWaitMs(mode));
    detail::sleepMs(20);
}

// Public face.
bool BNO055::begin(OpMode mode) {
    return impl_->begin(mode);
}
bool BNO055::reset() {
    return impl_->reset();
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
void BNO055::enterNormalMode() {
    impl_->enterNormalMode();
}
Diagnostics BNO055::getDiagnostics() const {
    return impl_->getDiagnostics();
}

}  // namespace orvane
