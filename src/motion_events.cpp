// Motion events: the chip's interrupt settings in physical units, the interrupt status, the pin
// release, and one look of the motion event reader (its thread lives with the other readers).
#include "motion_events.hpp"

#include "clock.hpp"
#include "impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace orvane {
namespace detail {
namespace {

constexpr double kStandardGravity = 9.80665;  // m/s² per g
constexpr double kPi = 3.14159265358979323846;
constexpr double kRadPerDeg = kPi / 180.0;

// One setting of a register field: the physical value of each code 0..maxCode, increasing.
struct Field {
    const char* name;  // "anyMotion.threshold"
    const char* unit;  // "m/s²", or "" for a count
    int maxCode;
    double (*value)(int code, const SensorRanges& r);
    bool rangeDependent;  // the message names the range
    bool gyroRange;       // which range
};

// --- The scalings -------------------------------------------------------------------------------

// Any-motion and no/slow-motion thresholds: range·1000/512 mg per step.
double slopeThreshold(int code, const SensorRanges& r) {
    return code * (r.accelG / 512.0) * kStandardGravity;
}
// High-g threshold: twice the slope step.
double highGThreshold(int code, const SensorRanges& r) {
    return code * (2.0 * r.accelG / 512.0) * kStandardGravity;
}
// (d + 1)·2 ms.
double highGDuration(int code, const SensorRanges&) {
    return 2.0 * (code + 1);
}
// No-motion delay in seconds: dur<5:4> = 00: dur<3:0> + 1; 01: dur<3:0>·4 + 20;
// dur<5> = 1: dur<4:0>·8 + 88.
double noMotionDelay(int code, const SensorRanges&) {
    if (code < 16) return code + 1;
    if (code < 32) return (code - 16) * 4 + 20;
    return (code - 32) * 8 + 88;
}
// Consecutive slope points: N = code + 1.
double slopeSamples(int code, const SensorRanges&) {
    return code + 1;
}
// Gyroscope any-motion threshold: range/2000 °/s per step.
double gyroSlopeThreshold(int code, const SensorRanges& r) {
    return code * (r.gyroDps / 2000.0) * kRadPerDeg;
}
// Gyroscope slope samples: N = (code + 1)·4.
double gyroSlopeSamples(int code, const SensorRanges&) {
    return 4.0 * (code + 1);
}
// Gyroscope awake duration: 8, 16, 32 or 64 samples.
double gyroAwakeSamples(int code, const SensorRanges&) {
    return 8 << code;
}
// High-rate threshold and hysteresis: (62.26 + 62.5·code)·range/2000 °/s.
double highRateLevel(int code, const SensorRanges& r) {
    return (62.26 + 62.5 * code) * (r.gyroDps / 2000.0) * kRadPerDeg;
}
// (1 + d)·2.5 ms.
double highRateDuration(int code, const SensorRanges&) {
    return 2.5 * (code + 1);
}

// --- The fields ---------------------------------------------------------------------------------

const Field kAnyMotionThreshold{"anyMotion.threshold", "m/s²", 255, slopeThreshold, true, false};
const Field kAnyMotionSamples{"anyMotion.samples", "", 3, slopeSamples, false, false};
const Field kNoMotionThreshold{"noMotion.threshold", "m/s²", 255, slopeThreshold, true, false};
const Field kNoMotionDuration{"noMotion.duration", "s", 63, noMotionDelay, false, false};
const Field kSlowMotionSamples{"noMotion.samples", "", 3, slopeSamples, false, false};
const Field kHighGThreshold{"highG.threshold", "m/s²", 255, highGThreshold, true, false};
const Field kHighGDuration{"highG.duration", "ms", 255, highGDuration, false, false};
const Field kGyroAnyThreshold{"gyroAnyMotion.threshold", "rad/s", 127,
                              gyroSlopeThreshold,        true,    true};
const Field kGyroAnySamples{"gyroAnyMotion.samples", "", 3, gyroSlopeSamples, false, false};
const Field kGyroAwakeSamples{"gyroAnyMotion.awakeSamples", "", 3, gyroAwakeSamples, false, false};
const Field kHighRateThreshold{"gyroHighRate.threshold", "rad/s", 31, highRateLevel, true, true};
const Field kHighRateHysteresis{"gyroHighRate.hysteresis", "rad/s", 3, highRateLevel, true, true};
const Field kHighRateDuration{"gyroHighRate.duration", "ms", 255, highRateDuration, false, false};

// A bound for a message, to four significant digits, rounded inwards so that every value the
// message allows is accepted.
std::string bound(double v, bool upper) {
    if (v == 0) return "0";
    const double scale = std::pow(10.0, 3 - std::floor(std::log10(std::fabs(v))));
    const double shown =
        (upper ? std::floor(v * scale + 1e-9) : std::ceil(v * scale - 1e-9)) / scale;
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", shown);
    return text;
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The code whose setting is nearest to `v` (the higher one on a tie). A value beyond the first or
// last setting, by more than float rounding, is refused when `strict`, otherwise it takes that
// setting; NaN is always refused.
uint8_t encode(const Field& f, double v, const SensorRanges& r, bool strict) {
    const double lowest = f.value(0, r), highest = f.value(f.maxCode, r);
    const double slack = 1e-3 * (f.value(1, r) - lowest);
    if (std::isnan(v) || (strict && (v < lowest - slack || v > highest + slack))) {
        std::string message = std::string(f.name) + ": " + number(v);
        const std::string unit = *f.unit ? std::string(" ") + f.unit : "";
        message +=
            unit + " is outside " + bound(lowest, false) + " to " + bound(highest, true) + unit;
        if (f.rangeDependent) {
            message += f.gyroRange ? " at the " + std::to_string(r.gyroDps) + " °/s range"
                                   : " at the " + std::to_string(r.accelG) + " g range";
        }
        throw std::invalid_argument(message);
    }
    int best = 0;
    for (int code = 1; code <= f.maxCode; ++code) {
        if (std::fabs(f.value(code, r) - v) <= std::fabs(f.value(best, r) - v)) best = code;
    }
    return static_cast<uint8_t>(best);
}

float decode(const Field& f, int code, const SensorRanges& r) {
    return static_cast<float>(f.value(code, r));
}

uint8_t axisBits(const AxisSelection& a) {
    return static_cast<uint8_t>((a.x ? 1 : 0) | (a.y ? 2 : 0) | (a.z ? 4 : 0));
}

AxisSelection axesOf(uint8_t bits) {
    return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
}

uint8_t bit(MotionSource s) {
    return static_cast<uint8_t>(s);
}

template <class Config>
bool isOn(const Config& c) {
    return c.enabled || c.drivesPin;
}

uint8_t& at(InterruptRegisters& registers, uint8_t r) {
    return registers[r - kInterruptFirst];
}
uint8_t at(const InterruptRegisters& registers, uint8_t r) {
    return registers[r - kInterruptFirst];
}

}  // namespace

bool fusionMode(OpMode mode) {
    return static_cast<uint8_t>(mode) >= static_cast<uint8_t>(OpMode::IMUPlus);
}

SensorRanges rangesFor(OpMode mode, uint8_t accConfig, uint8_t gyrConfig0) {
    // UNCONFIRMED: the fusion modes set the ranges themselves; 4 g is what Bosch's forum says,
    // 2000 °/s the gyroscope's default.
    if (fusionMode(mode)) return {4, 2000};
    // The reserved range codes 5 to 7 are taken as 125 °/s, as the simulated chip does.
    static constexpr int kGyroDps[] = {2000, 1000, 500, 250, 125};
    const int gyroCode = std::min(gyrConfig0 & 0x07, 4);
    return {2 << (accConfig & 0x03), kGyroDps[gyroCode]};
}

bool sourceRuns(MotionSource source, OpMode mode) {
    // UNCONFIRMED: each engine is taken to run whenever its sensor does, fusion modes included.
    const bool accelerometer = source == MotionSource::AnyMotion ||
                               source == MotionSource::NoMotion || source == MotionSource::HighG;
    switch (mode) {
        case OpMode::Config: return false;
        case OpMode::AccOnly:
        case OpMode::AccMag:
        case OpMode::Compass:
        case OpMode::M4G: return accelerometer;
        case OpMode::MagOnly: return false;
        case OpMode::GyroOnly:
        case OpMode::MagGyro: return !accelerometer;
        case OpMode::AccGyro:
        case OpMode::AMG:
        case OpMode::IMUPlus:
        case OpMode::NDOF_FMC_Off:
        case OpMode::NDOF: return true;
    }
    return false;
}

InterruptRegisters encodeInterruptConfig(const InterruptConfig& c, SensorRanges r) {
    const AnyMotionConfig& am = c.anyMotion;
    const NoMotionConfig& nm = c.noMotion;
    const HighGConfig& hg = c.highG;
    const GyroAnyMotionConfig& gam = c.gyroAnyMotion;
    const GyroHighRateConfig& hr = c.gyroHighRate;

    // Any-motion and no-motion share their axes on the chip.
    if (isOn(am) && isOn(nm) && axisBits(am.axes) != axisBits(nm.axes)) {
        throw std::invalid_argument(
            "noMotion.axes: must be the same as anyMotion.axes while both are on (the chip "
            "shares them)");
    }
    const uint8_t slopeAxes = axisBits(isOn(am) || !isOn(nm) ? am.axes : nm.axes);

    InterruptRegisters out{};
    at(out, reg::ACC_AM_THRES) = encode(kAnyMotionThreshold, am.threshold, r, isOn(am));
    const uint8_t amDur = encode(kAnyMotionSamples, am.samples, r, isOn(am));
    at(out, reg::ACC_INT_Settings) =
        static_cast<uint8_t>(amDur | slopeAxes << 2 | axisBits(hg.axes) << 5);

    at(out, reg::ACC_HG_DURATION) = encode(kHighGDuration, hg.duration, r, isOn(hg));
    at(out, reg::ACC_HG_THRES) = encode(kHighGThreshold, hg.threshold, r, isOn(hg));

    at(out, reg::ACC_NM_THRES) = encode(kNoMotionThreshold, nm.threshold, r, isOn(nm));
    // SMNM (bit 0): 1 no-motion with its delay, 0 slow-motion with N = dur<1:0> + 1.
    const uint8_t nmDur = nm.slowMotion ? encode(kSlowMotionSamples, nm.samples, r, isOn(nm))
                                        : encode(kNoMotionDuration, nm.duration, r, isOn(nm));
    at(out, reg::ACC_NM_SET) = static_cast<uint8_t>(nmDur << 1 | (nm.slowMotion ? 0 : 1));

    // Filter bits: 1 = the unfiltered rate.
    at(out, reg::GYR_INT_SETTING) =
        static_cast<uint8_t>(axisBits(gam.axes) | axisBits(hr.axes) << 3 |
                             (gam.filtered ? 0 : 0x40) | (hr.filtered ? 0 : 0x80));
    // One statement per field, so a refusal always names the first field of a record at fault.
    const uint8_t hrThreshold = encode(kHighRateThreshold, hr.threshold, r, isOn(hr));
    const uint8_t hrHysteresis = encode(kHighRateHysteresis, hr.hysteresis, r, isOn(hr));
    const uint8_t hrSet = static_cast<uint8_t>(hrThreshold | hrHysteresis << 5);
    const uint8_t hrDur = encode(kHighRateDuration, hr.duration, r, isOn(hr));
    for (uint8_t set : {reg::GYR_HR_X_SET, reg::GYR_HR_Y_SET, reg::GYR_HR_Z_SET}) {
        at(out, set) = hrSet;
        at(out, static_cast<uint8_t>(set + 1)) = hrDur;  // GYR_DUR_<axis> follows its set
    }
    at(out, reg::GYR_AM_THRES) = encode(kGyroAnyThreshold, gam.threshold, r, isOn(gam));
    const uint8_t gamSamples = encode(kGyroAnySamples, gam.samples, r, isOn(gam));
    const uint8_t gamAwake = encode(kGyroAwakeSamples, gam.awakeSamples, r, isOn(gam));
    at(out, reg::GYR_AM_SET) = static_cast<uint8_t>(gamSamples | gamAwake << 2);

    uint8_t enable = 0, route = 0;
    auto note = [&](MotionSource s, bool enabled, bool drivesPin) {
        if (enabled) enable |= bit(s);
        if (drivesPin) route |= bit(s);
    };
    note(MotionSource::AnyMotion, am.enabled, am.drivesPin);
    note(MotionSource::NoMotion, nm.enabled, nm.drivesPin);
    note(MotionSource::HighG, hg.enabled, hg.drivesPin);
    note(MotionSource::GyroAnyMotion, gam.enabled, gam.drivesPin);
    note(MotionSource::GyroHighRate, hr.enabled, hr.drivesPin);
    at(out, reg::INT_MSK) = route;
    at(out, reg::INT_EN) = enable;
    return out;
}

InterruptConfig decodeInterruptConfig(const InterruptRegisters& in, SensorRanges r) {
    InterruptConfig c;
    const uint8_t enable = at(in, reg::INT_EN), route = at(in, reg::INT_MSK);
    auto flags = [&](auto& config, MotionSource s) {
        config.enabled = (enable & bit(s)) != 0;
        config.drivesPin = (route & bit(s)) != 0;
    };

    const uint8_t accSettings = at(in, reg::ACC_INT_Settings);
    AnyMotionConfig& am = c.anyMotion;
    flags(am, MotionSource::AnyMotion);
    am.threshold = decode(kAnyMotionThreshold, at(in, reg::ACC_AM_THRES), r);
    am.samples = (accSettings & 0x03) + 1;
    am.axes = axesOf(accSettings >> 2);

    NoMotionConfig& nm = c.noMotion;
    flags(nm, MotionSource::NoMotion);
    const uint8_t nmSet = at(in, reg::ACC_NM_SET);
    const int nmDur = (nmSet >> 1) & 0x3F;
    nm.slowMotion = (nmSet & 1) == 0;
    nm.threshold = decode(kNoMotionThreshold, at(in, reg::ACC_NM_THRES), r);
    if (nm.slowMotion) {
        nm.samples = (nmDur & 0x03) + 1;
    } else {
        nm.duration = decode(kNoMotionDuration, nmDur, r);
    }
    nm.axes = am.axes;

    HighGConfig& hg = c.highG;
    flags(hg, MotionSource::HighG);
    hg.threshold = decode(kHighGThreshold, at(in, reg::ACC_HG_THRES), r);
    hg.duration = decode(kHighGDuration, at(in, reg::ACC_HG_DURATION), r);
    hg.axes = axesOf(accSettings >> 5);

    const uint8_t gyrSettings = at(in, reg::GYR_INT_SETTING);
    GyroAnyMotionConfig& gam = c.gyroAnyMotion;
    flags(gam, MotionSource::GyroAnyMotion);
    gam.threshold = decode(kGyroAnyThreshold, at(in, reg::GYR_AM_THRES) & 0x7F, r);
    const uint8_t amSet = at(in, reg::GYR_AM_SET);
    gam.samples = 4 * ((amSet & 0x03) + 1);
    gam.awakeSamples = 8 << ((amSet >> 2) & 0x03);
    gam.filtered = (gyrSettings & 0x40) == 0;
    gam.axes = axesOf(gyrSettings);

    GyroHighRateConfig& hr = c.gyroHighRate;
    flags(hr, MotionSource::GyroHighRate);
    const uint8_t hrSet = at(in, reg::GYR_HR_X_SET);
    hr.threshold = decode(kHighRateThreshold, hrSet & 0x1F, r);
    hr.hysteresis = decode(kHighRateHysteresis, (hrSet >> 5) & 0x03, r);
    hr.duration = decode(kHighRateDuration, at(in, reg::GYR_DUR_X), r);
    hr.filtered = (gyrSettings & 0x80) == 0;
    hr.axes = axesOf(gyrSettings >> 3);
    return c;
}

}  // namespace detail

const char* motionSourceName(MotionSource s) {
    for (const detail::MotionSourceName& n : detail::kMotionSourceNames)
        if (n.source == s) return n.name;
    return "unknown";
}

// --- The handle's operations ----------------------------------------------------------------

namespace {

constexpr uint8_t kAccConfigOffset = reg::ACC_Config;
constexpr uint8_t kPage1Span = detail::kInterruptLast - kAccConfigOffset + 1;  // 0x08..0x1F

uint8_t resetInterruptValue(const Impl& d) {
    return static_cast<uint8_t>(detail::kResetInterruptBit |
                                (d.extCrystal ? detail::kClockSelectBit : 0));
}

}  // namespace

// Page 1 selected for one read, then page 0 again. The caller holds the sequence lock, so the
// readers skip what they read meanwhile. Nothing is read when page 1 could not be selected.
bool BNO055::Impl::readPage1(uint8_t first, uint8_t* out, uint8_t len) {
    bool ok = write8(reg::PAGE_ID, 0x01) && readLen(first, out, len);
    ok = write8(reg::PAGE_ID, 0x00) && ok;
    return ok;
}

bool BNO055::Impl::setInterruptConfig(const InterruptConfig& config) {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    const OpMode mode = currentMode.load();
    detail::SensorRanges ranges;  // the fusion modes' assumed ones
    if (!detail::fusionMode(mode)) {
        uint8_t configs[3];  // ACC_Config, MAG_Config, GYR_Config_0
        if (!readPage1(reg::ACC_Config, configs, sizeof configs)) {
            log(LogLevel::Error,
                "Interrupt settings not written: could not read ACC_Config and GYR_Config_0");
            return false;
        }
        ranges = detail::rangesFor(mode, configs[0], configs[2]);
    }
    const detail::InterruptRegisters registers = detail::encodeInterruptConfig(config, ranges);

    if (mode != OpMode::Config) {
        for (const detail::MotionSourceName& s : detail::kMotionSourceNames) {
            const uint8_t b = static_cast<uint8_t>(s.source);
            const bool on = ((registers[reg::INT_EN - detail::kInterruptFirst] |
                              registers[reg::INT_MSK - detail::kInterruptFirst]) &
                             b) != 0;
            if (on && !detail::sourceRuns(s.source, mode)) {
                log(LogLevel::Warning, std::string("Motion source ") + s.name +
                                           " is on, but its sensor does not run in mode " +
                                           modeName(mode) + ": it will not fire");
            }
        }
    }

    interruptRegisters = registers;  // first, so a restore writes it even if the window fails
    reportedSources = registers[reg::INT_EN - detail::kInterruptFirst] & detail::kMotionSourceBits;
    bool ok = false;
    inConfigurationWindow([&] {
        ok = detail::writeInterruptRegisters(
            registers, [this](uint8_t r, uint8_t v, const char*) { return write8(r, v); });
    });
    return ok;
}

bool BNO055::Impl::getInterruptConfig(InterruptConfig& out) {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    uint8_t page1[kPage1Span];
    if (!readPage1(kAccConfigOffset, page1, kPage1Span)) return false;
    detail::InterruptRegisters registers;
    for (size_t i = 0; i < registers.size(); ++i)
        registers[i] = page1[detail::kInterruptFirst - kAccConfigOffset + i];
    const detail::SensorRanges ranges = detail::rangesFor(
        currentMode.load(), page1[0], page1[reg::GYR_Config_0 - kAccConfigOffset]);
    out = detail::decodeInterruptConfig(registers, ranges);
    return true;
}

MotionSources BNO055::Impl::readInterruptStatus() {
    std::lock_guard<SequenceLock> lockSequence(sequence);  // page 0 holds still
    uint8_t status = 0;
    if (!read8(reg::INT_STA, status)) throw IMUError("Failed to read INT_STA");
    return {static_cast<uint8_t>(status & detail::kMotionSourceBits)};
}

bool BNO055::Impl::resetInterrupt() {
    std::lock_guard<SequenceLock> lockSequence(sequence);
    return write8(reg::SYS_TRIGGER, resetInterruptValue(*this));
}

// INT_STA lives on page 0, which a configuration sequence may leave for page 1, and reading it
// clears it: so it is read only where no sequence can overlap (see read8OutsideSequences). On an
// edge the pin is latched whatever INT_STA says (another reader of it may have taken the events),
// and only a release lets it rise again: the look waits for a sequence to end rather than skip.
void BNO055::Impl::lookAtInterruptStatus(bool edge) {
    uint8_t status = 0;
    bool busy = false;
    bool read = read8OutsideSequences(reg::INT_STA, status, busy);
    while (busy) {
        if (!edge || !motionReader.running.load()) return;  // polling: INT_STA keeps it
        sequence.waitUntilIdle();
        read = read8OutsideSequences(reg::INT_STA, status, busy);
    }
    const int64_t seenNs = detail::clock().now().count() * 1000;
    if (!read) status = 0;  // reported by the register layer
    const uint8_t fired = status & reportedSources;
    if (fired == 0 && !edge) return;

    // The pin is released even if the reader is being stopped: nothing else would release it.
    while (!write8OutsideSequences(reg::SYS_TRIGGER, resetInterruptValue(*this), busy) && busy)
        sequence.waitUntilIdle();

    if (fired != 0 && motionReader.callback && motionReader.running.load()) {
        motionReader.callback(MotionEvent{{fired}, seenNs});
    }
}

// Public face.
bool BNO055::setInterruptConfig(const InterruptConfig& config) {
    return impl_->setInterruptConfig(config);
}
bool BNO055::getInterruptConfig(InterruptConfig& out) {
    return impl_->getInterruptConfig(out);
}
MotionSources BNO055::readInterruptStatus() {
    return impl_->readInterruptStatus();
}
bool BNO055::resetInterrupt() {
    return impl_->resetInterrupt();
}

}  // namespace orvane
