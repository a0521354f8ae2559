// The interrupt engines as our datasheet notes describe them. Where the notes mark a fact
// unconfirmed, it is modelled as they say, in one place here, marked UNCONFIRMED.
#include "sim/interrupts.hpp"

#include <orvane/bno055.hpp>

#include <algorithm>
#include <cmath>

namespace orvane::sim {
namespace {

constexpr double kGravity = 9.80665;  // m/s² per g

// Page-1 registers. GYR_HR_<axis>_SET is printed read-only although it holds settings: it is
// written like the others.
constexpr uint8_t kAccConfig = 0x08, kGyrConfig0 = 0x0A, kIntMsk = 0x0F, kIntEn = 0x10,
                  kAccAmThres = 0x11, kAccIntSettings = 0x12, kAccHgDuration = 0x13,
                  kAccHgThres = 0x14, kAccNmThres = 0x15, kAccNmSet = 0x16, kGyrIntSetting = 0x17,
                  kGyrHrXSet = 0x18, kGyrAmThres = 0x1E, kGyrAmSet = 0x1F;
// Source bits, the same in INT_EN, INT_MSK and INT_STA.
constexpr uint8_t kGyroAnyMotion = 0x04, kGyroHighRate = 0x08, kHighG = 0x20, kAnyMotion = 0x40,
                  kNoMotion = 0x80;

// What the engines see of the sensors in an operation mode.
struct Sensors {
    bool acc = false, gyr = false;  // whether the engines of each sensor run
    double accRange = 4;            // g
    Micros accPeriod{8000};         // between samples: 1/(2·bandwidth), the slope's spacing
    double gyrRange = 2000;         // dps
    Micros gyrPeriod{10000};        // between samples: 1/fs
    Micros gyrSlopeSpacing{2500};   // between the two rates of a slope point
};

// UNCONFIRMED, all of it (no page seen says):
//  - which engines run in which mode: the accelerometer's wherever the accelerometer runs, the
//    gyroscope's wherever the gyroscope runs, none in configuration mode;
//  - in fusion modes range and bandwidth are auto-controlled: assumed the power-on defaults,
//    4 g at 62.5 Hz and 2000 dps at 32 Hz;
//  - the gyroscope's update rate fs per bandwidth code: 400 Hz for 523, 230 and 116 Hz (the
//    notes' "over 400 Hz"), then 400, 200, 100, 200, 100 Hz for 47, 23, 12, 64, 32 Hz;
//  - the gyroscope slope's spacing: 1/(4·fs) as the text says (its figure says 1/(2·bw));
//  - GYR_Config_0's reserved range codes 5 to 7 read as 125 dps.
Sensors sensorsIn(uint8_t mode, const InterruptEngine::Page& page1) {
    Sensors s;
    switch (static_cast<OpMode>(mode)) {
        case OpMode::AccOnly:
        case OpMode::AccMag:
        case OpMode::Compass:
        case OpMode::M4G: s.acc = true; break;
        case OpMode::GyroOnly:
        case OpMode::MagGyro: s.gyr = true; break;
        case OpMode::AccGyro:
        case OpMode::AMG:
        case OpMode::IMUPlus:
        case OpMode::NDOF_FMC_Off:
        case OpMode::NDOF: s.acc = s.gyr = true; break;
        case OpMode::Config:
        case OpMode::MagOnly: break;
    }
    uint8_t accConfig = 0x0D, gyrConfig = 0x38;  // fusion: 4 g, 62.5 Hz; 2000 dps, 32 Hz
    if (mode < static_cast<uint8_t>(OpMode::IMUPlus)) {
        accConfig = page1[kAccConfig];
        gyrConfig = page1[kGyrConfig0];
    }
    s.accRange = 2 << (accConfig & 3);
    s.accPeriod = Micros(64000 >> ((accConfig >> 2) & 7));  // 7.81 Hz · 2^code
    s.gyrRange = 2000 >> std::min(gyrConfig & 7, 4);
    constexpr int kFs[8] = {400, 400, 400, 400, 200, 100, 200, 100};
    s.gyrPeriod = Micros(1000000 / kFs[(gyrConfig >> 3) & 7]);
    s.gyrSlopeSpacing = s.gyrPeriod / 4;
    return s;
}

// The no-motion delay for slo_no_mot_dur<5:0>.
Micros noMotionDelay(unsigned dur) {
    unsigned s = (dur & 0x0F) + 1;  // 1..16 s
    if (dur & 0x20)
        s = (dur & 0x1F) * 8 + 88;  // 88..336 s
    else if (dur & 0x10)
        s = (dur & 0x0F) * 4 + 20;  // 20..80 s
    return Micros(int64_t{s} * 1000000);
}

// High-rate threshold or hysteresis of setting `k` at `range` dps.
double highRateLevel(unsigned k, double range) {
    return (62.26 + 62.5 * k) * range / 2000.0;
}

// Whether bit `axis` (0 = X) of the axis field starting at `first` is set.
bool watches(uint8_t settings, int first, int axis) {
    return (settings >> (first + axis)) & 1;
}

std::array<double, 3> clipped(std::array<double, 3> v, double limit) {
    for (double& x : v)
        x = std::clamp(x, -limit, limit);
    return v;
}

Kinematics sensedAt(Micros t, Motion motion, const MotionScript& script) {
    return kinematicsAt(std::max(t, Micros(0)), motion, script);
}

}  // namespace

bool InterruptEngine::Streak::step(bool isAbove, unsigned n) {
    if (isAbove) {
        below = 0;
        above = std::min(above + 1, n);
        if (above == n && !active) return active = true;
    } else {
        above = 0;
        below = std::min(below + 1, n);
        if (below == n) active = false;
    }
    return false;
}

void InterruptEngine::fire(uint8_t bit, const Page& page1) {
    status_ |= bit;
    if ((page1[kIntMsk] & bit) && !pin_) {
        pin_ = true;  // latched until RST_INT
        ++edges_;
    }
}

void InterruptEngine::resetInterrupt() {
    // UNCONFIRMED: RST_INT "resets all interrupt status bits and INT output", so INT_STA
    // clears with the pin; reading INT_STA leaves the pin as it is.
    pin_ = false;
    status_ = 0;
}

void InterruptEngine::reset() {
    const unsigned edges = edges_;
    *this = InterruptEngine();
    edges_ = edges;  // an edge already raised is still delivered
}

unsigned InterruptEngine::takeRisingEdges() {
    const unsigned n = edges_;
    edges_ = 0;
    return n;
}

bool InterruptEngine::othersRunAt(Micros t) const {
    return std::none_of(dark_.begin(), dark_.end(),
                        [t](const auto& span) { return span.first <= t && t < span.second; });
}

void InterruptEngine::run(Micros from, Micros to, uint8_t mode, const Page& page1, Motion motion,
                          const MotionScript& script, std::optional<Micros> lowPowerWakeUp) {
    // A changed mode or sensor configuration starts every engine afresh; a source left out of
    // INT_EN does not run at all.
    std::array<uint8_t, 21> setup{mode, page1[kAccConfig], page1[kGyrConfig0]};
    std::copy(&page1[kAccAmThres], &page1[kGyrAmSet] + 1, setup.begin() + 3);
    const bool restarted = setup != setup_;
    if (restarted) {
        anyMotion_ = slowMotion_ = gyroAnyMotion_ = Streak();
        quiet_ = Micros(0);
        stillFired_ = false;
        highG_ = highRate_ = Level();
        setup_ = setup;
    }
    if (!lowPowerWakeUp || restarted) {  // every sensor starts awake
        sleepQuiet_ = Micros(0);
        wakeStreak_ = Streak();
        dark_.clear();
    }
    // Spans over before this run are history.
    dark_.erase(std::remove_if(dark_.begin(), dark_.end(),
                               [from](const auto& span) { return span.second <= from; }),
                dark_.end());
    const uint8_t enabled = page1[kIntEn];
    if (!(enabled & kAnyMotion)) anyMotion_ = Streak();
    if (!(enabled & kNoMotion)) {
        slowMotion_ = Streak();
        quiet_ = Micros(0);
        stillFired_ = false;
    }
    if (!(enabled & kHighG)) highG_ = Level();
    if (!(enabled & kGyroAnyMotion)) gyroAnyMotion_ = Streak();
    if (!(enabled & kGyroHighRate)) highRate_ = Level();

    if ((enabled & (kAnyMotion | kNoMotion | kHighG)) || lowPowerWakeUp)
        runAccelerometer(from, to, mode, page1, motion, script, lowPowerWakeUp);
    if (enabled & (kGyroAnyMotion | kGyroHighRate))
        runGyroscope(from, to, mode, page1, motion, script);
}

void InterruptEngine::runAccelerometer(Micros from, Micros to, uint8_t mode, const Page& page1,
                                       Motion motion, const MotionScript& script,
                                       std::optional<Micros> lowPowerWakeUp) {
    const Sensors sensors = sensorsIn(mode, page1);
    if (!sensors.acc) return;
    const uint8_t enabled = page1[kIntEn];
    const uint8_t settings = page1[kAccIntSettings];
    const double limit = sensors.accRange * kGravity;
    // Any-motion and slow/no-motion LSB: range·1000/512 mg; high-g's is twice that.
    const double slopeLsb = sensors.accRange / 512.0 * kGravity;
    const double amThreshold = page1[kAccAmThres] * slopeLsb;
    const unsigned amSamples = (settings & 3) + 1;
    const double nmThreshold = page1[kAccNmThres] * slopeLsb;
    const bool noMotion = page1[kAccNmSet] & 1;  // else slow-motion
    const unsigned nmDur = (page1[kAccNmSet] >> 1) & 0x3F;
    const double hgThreshold = page1[kAccHgThres] * 2 * slopeLsb;
    // UNCONFIRMED: the high-g duration (d + 1)·2 ms.
    const Micros hgDuration((page1[kAccHgDuration] + 1) * 2000);
    const bool anyAxis = settings & 0x1C;

    const Micros T = sensors.accPeriod;
    for (Micros t = (from / T + 1) * T; t <= to; t += T) {
        const auto a = clipped(sensedAt(t, motion, script).acc, limit);
        const auto before = clipped(sensedAt(t - T, motion, script).acc, limit);
        bool amAbove = false, nmAbove = false;
        for (int i = 0; i < 3; ++i) {
            if (!watches(settings, 2, i)) continue;
            const double slope = std::abs(a[i] - before[i]);
            amAbove = amAbove || slope > amThreshold;
            nmAbove = nmAbove || slope > nmThreshold;
        }
        if (lowPowerWakeUp) stepLowPower(t, T, nmAbove, amAbove, page1, *lowPowerWakeUp);
        if ((enabled & kAnyMotion) && anyMotion_.step(amAbove, amSamples)) fire(kAnyMotion, page1);
        if ((enabled & kNoMotion) && !noMotion && slowMotion_.step(nmAbove, (nmDur & 3) + 1))
            fire(kNoMotion, page1);
        if ((enabled & kNoMotion) && noMotion && anyAxis) {
            // Every watched axis below the threshold for the delay, none above meanwhile; the
            // next point above starts it over. UNCONFIRMED: how no-motion clears.
            if (nmAbove) {
                quiet_ = Micros(0);
                stillFired_ = false;
            } else if ((quiet_ += T) >= noMotionDelay(nmDur) && !stillFired_) {
                stillFired_ = true;
                fire(kNoMotion, page1);
            }
        }
        if (enabled & kHighG) {
            // UNCONFIRMED: high-g fires once one watched axis has stayed above the threshold
            // for the duration, and clears when every watched axis is back below it.
            bool anyAbove = false, fires = false;
            for (int i = 0; i < 3; ++i) {
                const bool above = watches(settings, 5, i) && std::abs(a[i]) > hgThreshold;
                highG_.held[i] = above ? highG_.held[i] + T : Micros(0);
                anyAbove = anyAbove || above;
                fires = fires || (above && highG_.held[i] >= hgDuration);
            }
            if (fires && !highG_.active) {
                highG_.active = true;
                fire(kHighG, page1);
            }
            if (!anyAbove) highG_.active = false;
        }
    }
}

// UNCONFIRMED, the low-power mode's details (our notes have the outline of Table 3-2 only):
//  - it uses the no-motion and any-motion settings whatever INT_EN and INT_MSK say (those only
//    decide whether the two show in INT_STA and on the pin);
//  - ACC_NM_SET set to slow-motion (bit 0 clear), or no axis selected, never lets it sleep;
//  - asleep, the accelerometer keeps sampling and the other sensors' outputs (and the fusion's)
//    hold the values of when they stopped; they run again the wake-up time after the any-motion.
void InterruptEngine::stepLowPower(Micros t, Micros period, bool nmAbove, bool amAbove,
                                   const Page& page1, Micros wakeUp) {
    const bool asleep = !dark_.empty() && dark_.back().second == Micros::max();
    if (asleep) {
        if (wakeStreak_.step(amAbove, (page1[kAccIntSettings] & 3) + 1u)) {
            dark_.back().second = t + wakeUp;
            wakeStreak_ = Streak();
            sleepQuiet_ = Micros(0);
        }
        return;
    }
    const bool noMotion = page1[kAccNmSet] & 1;
    if (!noMotion || !(page1[kAccIntSettings] & 0x1C) || nmAbove) {
        sleepQuiet_ = Micros(0);
    } else if ((sleepQuiet_ += period) >= noMotionDelay((page1[kAccNmSet] >> 1) & 0x3F)) {
        dark_.emplace_back(t, Micros::max());
        sleepQuiet_ = Micros(0);
    }
}

void InterruptEngine::runGyroscope(Micros from, Micros to, uint8_t mode, const Page& page1,
                                   Motion motion, const MotionScript& script) {
    const Sensors sensors = sensorsIn(mode, page1);
    if (!sensors.gyr) return;
    const uint8_t enabled = page1[kIntEn];
    const uint8_t settings = page1[kGyrIntSetting];
    // AM_FILT and HR_FILT choose between filtered and unfiltered rates: the same here, where the
    // rates carry no noise. The awake duration only matters to an unlatched pin.
    const double amThreshold = (page1[kGyrAmThres] & 0x7F) * sensors.gyrRange / 2000.0;
    const unsigned amSamples = ((page1[kGyrAmSet] & 3) + 1) * 4;
    double hrThreshold[3], hrClear[3];
    Micros hrDuration[3];
    for (int i = 0; i < 3; ++i) {
        const uint8_t set = page1[kGyrHrXSet + 2 * i];
        hrThreshold[i] = highRateLevel(set & 0x1F, sensors.gyrRange);
        hrClear[i] = hrThreshold[i] - highRateLevel((set >> 5) & 3, sensors.gyrRange);
        hrDuration[i] = Micros((page1[kGyrHrXSet + 2 * i + 1] + 1) * 2500);
    }

    const Micros T = sensors.gyrPeriod;
    for (Micros t = (from / T + 1) * T; t <= to; t += T) {
        if (!othersRunAt(t)) continue;  // asleep in low-power mode
        const auto r = clipped(sensedAt(t, motion, script).rate, sensors.gyrRange);
        if (enabled & kGyroAnyMotion) {
            const auto before = clipped(sensedAt(t - sensors.gyrSlopeSpacing, motion, script).rate,
                                        sensors.gyrRange);
            bool above = false;
            for (int i = 0; i < 3; ++i)
                above =
                    above || (watches(settings, 0, i) && std::abs(r[i] - before[i]) > amThreshold);
            if (gyroAnyMotion_.step(above, amSamples)) fire(kGyroAnyMotion, page1);
        }
        if (enabled & kGyroHighRate) {
            // UNCONFIRMED: high-rate fires once one watched axis has stayed above its threshold
            // for its duration, and clears when every watched axis is below its threshold less
            // its hysteresis (never, when the hysteresis reaches the threshold).
            bool fires = false, allClear = true;
            for (int i = 0; i < 3; ++i) {
                if (!watches(settings, 3, i)) continue;
                const double rate = std::abs(r[i]);
                highRate_.held[i] = rate > hrThreshold[i] ? highRate_.held[i] + T : Micros(0);
                fires = fires || (rate > hrThreshold[i] && highRate_.held[i] >= hrDuration[i]);
                allClear = allClear && rate < hrClear[i];
            }
            if (fires && !highRate_.active) {
                highRate_.active = true;
                fire(kGyroHighRate, page1);
            }
            if (allClear) highRate_.active = false;
        }
    }
}

}  // namespace orvane::sim
