// The register model. Rules that matter to a driver are modelled where the chip enforces them:
// configuration registers only accept writes in configuration mode, mode switches take time,
// configuration mode zeroes the outputs and halts the fusion, the outputs follow the unit
// selection and the axis remap, and a system reset silences the chip for its boot time and
// restores the reset defaults. Facts our datasheet notes mark unconfirmed are modelled as the
// notes say, each in one place here, marked UNCONFIRMED.
#include "sim/chip.hpp"

#include <algorithm>
#include <thread>

namespace orvane::sim {
namespace {

// Page 0 registers beyond the public register map.
constexpr uint8_t kAccId = 0x01, kMagId = 0x02, kGyrId = 0x03, kSwRevLsb = 0x04, kSwRevMsb = 0x05,
                  kBlRev = 0x06, kStResult = 0x36, kIntSta = 0x37, kSysClkStatus = 0x38,
                  kSysStatus = 0x39, kSysErr = 0x3A, kTempSource = 0x40;
// Page 1: interrupt mask and enable, which every mode accepts, and the unique ID.
constexpr uint8_t kIntMsk = 0x0F, kIntEn = 0x10, kUniqueIdFirst = 0x50, kUniqueIdLast = 0x5F;
// SYS_TRIGGER bits. UNCONFIRMED: bit 0 self-test and bit 6 interrupt reset (the register's page
// is missing from our notes; bits 5 and 7 agree with what drivers write).
constexpr uint8_t kSelfTestBit = 0x01, kResetBit = 0x20, kResetIntBit = 0x40,
                  kClockSelectBit = 0x80;
// SYS_STATUS codes and SYS_ERR codes. UNCONFIRMED (our notes give them from recollection and
// forum reports).
constexpr uint8_t kStatusIdle = 0, kStatusError = 1, kStatusInitPeripherals = 2,
                  kStatusInitSystem = 3, kStatusSelfTest = 4, kStatusFusion = 5,
                  kStatusNoFusion = 6;
constexpr uint8_t kErrValueOutOfRange = 4, kErrAddressOutOfRange = 5, kErrWriteError = 6,
                  kErrLowPowerUnavailable = 7;
// How long the built-in self-test pauses the chip. UNCONFIRMED: our notes give no duration.
constexpr Micros kSelfTestTime{400000};
// The output registers: every data register up to and including the temperature.
constexpr uint8_t kFirstOutput = reg::ACC_DATA_X_LSB, kLastOutput = reg::TEMP;
constexpr uint8_t kHighestMode = static_cast<uint8_t>(OpMode::NDOF);

enum Output : unsigned { kAcc = 1, kMag = 2, kGyr = 4, kFusion = 8 };

// Who may write a register.
enum class Access : uint8_t {
    ReadOnly,    // or reserved: writes are refused
    AnyMode,     // written in every operation mode
    ConfigOnly,  // written in configuration mode only; ignored in the others
};

// "CONFIGMODE is the only mode in which all the writable register map entries can be changed",
// except the interrupt registers and OPR_MODE; SYS_TRIGGER and PAGE_ID are handled apart.
Access accessOf(uint8_t page, uint8_t r) {
    if (r == reg::PAGE_ID) return Access::AnyMode;
    if (page == 0) {
        switch (r) {
            case reg::OPR_MODE: return Access::AnyMode;
            case reg::UNIT_SEL:
            case reg::PWR_MODE:
            case kTempSource:
            case reg::AXIS_MAP_CONFIG:
            case reg::AXIS_MAP_SIGN: return Access::ConfigOnly;
            default:
                return r >= reg::ACC_OFFSET_X_LSB && r <= reg::MAG_RADIUS_MSB ? Access::ConfigOnly
                                                                              : Access::ReadOnly;
        }
    }
    if (r == kIntMsk || r == kIntEn) return Access::AnyMode;
    // The sensor configuration (0x08..0x0D) and the interrupt settings (0x11..0x1F; the
    // datasheet prints GYR_HR_<axis>_SET read-only, but they hold settings like the rest).
    if ((r >= 0x08 && r <= 0x0D) || (r >= 0x11 && r <= 0x1F)) return Access::ConfigOnly;
    return Access::ReadOnly;
}

bool fusionMode(uint8_t mode) {
    return mode >= static_cast<uint8_t>(OpMode::IMUPlus);
}

// Which outputs each operation mode keeps updating; the rest hold their last values.
unsigned outputsOf(uint8_t mode) {
    switch (static_cast<OpMode>(mode)) {
        case OpMode::Config: return 0;
        case OpMode::AccOnly: return kAcc;
        case OpMode::MagOnly: return kMag;
        case OpMode::GyroOnly: return kGyr;
        case OpMode::AccMag: return kAcc | kMag;
        case OpMode::AccGyro: return kAcc | kGyr;
        case OpMode::MagGyro: return kMag | kGyr;
        case OpMode::AMG: return kAcc | kMag | kGyr;
        case OpMode::IMUPlus: return kAcc | kGyr | kFusion;
        case OpMode::Compass:
        case OpMode::M4G: return kAcc | kMag | kFusion;
        case OpMode::NDOF_FMC_Off:
        case OpMode::NDOF: return kAcc | kMag | kGyr | kFusion;
    }
    return 0;
}

void putWords(uint8_t* at, const int16_t* words, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const auto u = static_cast<uint16_t>(words[i]);
        at[2 * i] = static_cast<uint8_t>(u & 0xFF);
        at[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
}

// The offsets a calibrated sensor holds: fixed, so tests can name the bytes, and of a plausible
// size (the chip's own depend on the part and its surroundings). Accelerometer in 1 mg units,
// magnetometer in 1/16 µT, gyroscope in 1/16 dps, then the two radii.
constexpr int16_t kCalibratedAccel[] = {-18, 27, -9};     // 0x55..0x5A
constexpr int16_t kCalibratedMag[] = {-142, 88, 215};     // 0x5B..0x60
constexpr int16_t kCalibratedGyro[] = {2, -4, 1};         // 0x61..0x66
constexpr int16_t kAccelRadius = 1000, kMagRadius = 703;  // 0x67/0x68, 0x69/0x6A

// A sensor whose level in CALIB_STAT goes from below 3 (`before`) to 3 (`now`) puts its offsets
// into page 0; a lower level leaves them as they are.
void putCalibratedOffsets(uint8_t* page0, uint8_t before, uint8_t now) {
    auto reached = [&](int shift) { return (now >> shift & 3) == 3 && (before >> shift & 3) != 3; };
    if (reached(4)) putWords(page0 + 0x61, kCalibratedGyro, 3);
    if (reached(2)) {
        putWords(page0 + reg::ACC_OFFSET_X_LSB, kCalibratedAccel, 3);
        putWords(page0 + 0x67, &kAccelRadius, 1);
    }
    if (reached(0)) {
        putWords(page0 + 0x5B, kCalibratedMag, 3);
        putWords(page0 + 0x69, &kMagRadius, 1);
    }
}

}  // namespace

uint8_t calibrationLevels(Micros elapsed, Micros total) {
    auto level = [&](double start) {
        if (total.count() <= 0) return 3;
        const double done =
            static_cast<double>(elapsed.count()) / static_cast<double>(total.count());
        const double f = (done - start) / (1.0 - start);
        return std::clamp(static_cast<int>(f * 3.0 + 1e-9), 0, 3);
    };
    const int sys = level(0.3), gyro = level(0.0), accel = level(0.1), mag = level(0.2);
    return static_cast<uint8_t>(sys << 6 | gyro << 4 | accel << 2 | mag);
}

Chip::Chip(detail::Clock& clock, ChipOptions options)
    : clock_(clock), options_(options), rng_(options.seed) {
    applyReset();
    // Powered up, booted and initialised before the first transaction.
    bootDone_ = idleAt_ = clock_.now();
    resets_ = 0;
}

uint8_t Chip::currentPage() const {
    return pages_[0][reg::PAGE_ID] & 1;
}

Chip::Page& Chip::page() {
    return pages_[currentPage()];
}

void Chip::applyReset() {
    pages_ = {};
    Page& p0 = pages_[0];
    p0[kAccId] = 0xFB;
    p0[kMagId] = 0x32;
    p0[kGyrId] = 0x0F;
    p0[kSwRevLsb] = 0x11;
    p0[kSwRevMsb] = 0x03;
    p0[kBlRev] = 0x15;
    p0[kStResult] = static_cast<uint8_t>(0x0F & ~options_.failingSelfTests);
    // UNCONFIRMED: 0x80 (Android orientation) is Table 4-2's reset value; another section of the
    // datasheet disagrees.
    p0[reg::UNIT_SEL] = 0x80;
    p0[reg::AXIS_MAP_CONFIG] = static_cast<uint8_t>(AxisMapConfig::P1);
    p0[reg::AXIS_MAP_SIGN] = static_cast<uint8_t>(AxisMapSign::P1);
    Page& p1 = pages_[1];
    // Reset values of the page-1 registers. UNCONFIRMED where our notes say so: ACC_Config (from
    // Table 3-4), MAG_Config (some copies list 0x6B), GYR_Config_0/1, ACC_AM_THRES,
    // ACC_INT_Settings, ACC_HG_DURATION and ACC_HG_THRES, GYR_HR_X_SET, GYR_INT_SETTING,
    // GYR_AM_SET.
    p1[0x08] = 0x0D;  // ACC_Config: 4 g, 62.5 Hz, normal power
    p1[0x09] = 0x6D;  // MAG_Config
    p1[0x0A] = 0x38;  // GYR_Config_0: 2000 dps, 32 Hz
    p1[0x0B] = 0x00;  // GYR_Config_1: normal power
    p1[0x11] = 0x14;  // ACC_AM_THRES
    p1[0x12] = 0x03;  // ACC_INT_Settings
    p1[0x13] = 0x0F;  // ACC_HG_DURATION
    p1[0x14] = 0xC0;  // ACC_HG_THRES
    p1[0x15] = 0x0A;  // ACC_NM_THRES
    p1[0x16] = 0x0B;  // ACC_NM_SET: no-motion, 6 s
    p1[0x17] = 0x00;  // GYR_INT_SETTING
    p1[0x18] = 0x01;  // GYR_HR_X_SET
    p1[0x19] = 0x19;  // GYR_DUR_X
    p1[0x1A] = 0x01;  // GYR_HR_Y_SET
    p1[0x1B] = 0x19;  // GYR_DUR_Y
    p1[0x1C] = 0x01;  // GYR_HR_Z_SET
    p1[0x1D] = 0x19;  // GYR_DUR_Z
    p1[0x1E] = 0x04;  // GYR_AM_THRES
    p1[0x1F] = 0x0A;  // GYR_AM_SET
    // The chip's unique ID. UNCONFIRMED: the address (page 1, 0x50..0x5F) is from recollection.
    // Fixed per simulated chip, derived from its seed.
    uint64_t id = options_.seed * 0x9E3779B97F4A7C15ull + 0x0B055;
    for (uint8_t r = kUniqueIdFirst; r <= kUniqueIdLast; ++r) {
        id = id * 6364136223846793005ull + 1442695040888963407ull;
        p1[r] = static_cast<uint8_t>(id >> 56);
    }
    // A reset clears the calibration: the levels start from 0 and the offsets (zeroed above)
    // must be written again. UNCONFIRMED: from the maker's support forum, not the datasheet.
    calibStat_ = 0;
    sysErr_ = 0;
    selfTestDone_ = Micros{0};
    writeGapUntil_ = resumeAt_ = Micros{0};

    const Micros now = clock_.now();
    accrueMotion(now);
    activeMode_ = pendingMode_ = 0;
    switchDone_ = now;
    bootAt(neverBoots_ ? Micros::max() : now + options_.bootTime);
    shownSample_.reset();
    ++resets_;
    interrupts_.reset();  // INT_STA clear, the pin released
}

void Chip::bootAt(Micros answering) {
    bootDone_ = answering;
    const Micros initialising = options_.systemInitTime + options_.peripheralInitTime;
    idleAt_ = answering > Micros::max() - initialising ? Micros::max() : answering + initialising;
}

bool Chip::sensing() const {
    return activeMode_ != 0 && powerMode() != kPowerSuspend;
}

uint8_t Chip::powerMode() const {
    return pages_[0][reg::PWR_MODE] & 3;
}

void Chip::accrueMotion(Micros until) {
    if (until <= motionClockAt_) return;
    // Out of suspend, the sensors start once they have woken.
    const Micros start = std::max(motionClockAt_, std::min(resumeAt_, until));
    if (sensing() && until > start) {
        const Micros from = motionTime_;
        motionTime_ += until - start;
        std::optional<Micros> lowPower;
        if (powerMode() == kPowerLow) lowPower = options_.wakeUpTime;
        interrupts_.run(from, motionTime_, activeMode_, pages_[1], options_.motion, options_.script,
                        lowPower);
        pendingEdges_ += interrupts_.takeRisingEdges();
    }
    motionClockAt_ = until;
}

void Chip::settle() {
    const Micros now = clock_.now();
    if (options_.calibrationTime && now >= bootDone_) {
        setCalibration(calibrationLevels(now - bootDone_, *options_.calibrationTime));
    }
    if (activeMode_ != pendingMode_ && now >= switchDone_) {
        accrueMotion(switchDone_);  // the old mode ran until the switch completed
        activeMode_ = pendingMode_;
        if (activeMode_ == 0) {
            // "All output data is reset to zero and sensor fusion is halted."
            std::fill(&pages_[0][kFirstOutput], &pages_[0][kLastOutput] + 1, uint8_t{0});
            shownSample_.reset();
        }
    }
    accrueMotion(now);
}

bool Chip::configWindowOpen() {
    settle();
    return activeMode_ == 0;
}

void Chip::refreshOutputs() {
    settle();
    const unsigned outputs = outputsOf(activeMode_);
    if (outputs == 0 || powerMode() == kPowerSuspend) return;
    const uint64_t index = static_cast<uint64_t>(motionTime_ / kSamplePeriod);
    if (shownSample_ == index) return;
    shownSample_ = index;

    const Presentation how{pages_[0][reg::UNIT_SEL], pages_[0][reg::AXIS_MAP_CONFIG],
                           pages_[0][reg::AXIS_MAP_SIGN]};
    const Sample now = motionSample(index, options_.motion, how, options_.script);
    // Asleep in low-power mode only the accelerometer samples; the rest show the sample of
    // when they stopped.
    const Sample s =
        interrupts_.othersRunAt(motionTime_)
            ? now
            : motionSample(static_cast<uint64_t>(interrupts_.othersStoppedAt() / kSamplePeriod),
                           options_.motion, how, options_.script);
    Page& p0 = pages_[0];
    if (outputs & kAcc) putWords(&p0[reg::ACC_DATA_X_LSB], now.acc.data(), 3);
    if (outputs & kMag) putWords(&p0[reg::MAG_DATA_X_LSB], s.mag.data(), 3);
    if (outputs & kGyr) putWords(&p0[reg::GYR_DATA_X_LSB], s.gyr.data(), 3);
    if (outputs & kFusion) {
        putWords(&p0[reg::EUL_Heading_LSB], s.eul.data(), 3);
        putWords(&p0[reg::QUA_Data_w_LSB], s.qua.data(), 4);
        putWords(&p0[reg::LIA_Data_X_LSB], s.lia.data(), 3);
        putWords(&p0[reg::GRV_Data_X_LSB], s.grv.data(), 3);
    }
    p0[reg::TEMP] = static_cast<uint8_t>(now.temp);
}

Outcome Chip::admit(Op op, uint8_t reg, const uint8_t* data, size_t len) {
    Outcome refused = Outcome::Ok;
    if (absent_ || clock_.now() < bootDone_) {
        refused = Outcome::NoAnswer;
    } else if (op == Op::Write && clock_.now() < writeGapUntil_) {
        refused = Outcome::TooSoon;
    } else if (op == Op::Write && writeFault_.count > 0 && writeFault_.page == currentPage() &&
               reg <= writeFault_.reg && writeFault_.reg < reg + len) {
        if (writeFault_.count != ~0u) --writeFault_.count;
        refused = Outcome::Failed;
    } else if (failNext_ > 0) {
        --failNext_;
        refused = Outcome::Failed;
    } else if (failureRate_ > 0 &&
               std::uniform_real_distribution<double>(0, 1)(rng_) < failureRate_) {
        refused = Outcome::Failed;
    }
    if (refused != Outcome::Ok) {
        record(op, reg, op == Op::Write ? data : nullptr, op == Op::Write ? len : 0, refused,
               currentPage());
    }
    return refused;
}

void Chip::record(Op op, uint8_t reg, const uint8_t* bytes, size_t len, Outcome outcome,
                  uint8_t page) {
    if (!options_.logTransactions) return;
    Transaction t{clock_.now(), op, page, reg, std::vector<uint8_t>(bytes, bytes + len), outcome};
    log_.push_back(std::move(t));
}

Outcome Chip::readRegisters(uint8_t reg, uint8_t* out, size_t len, BeyondTheMap beyond) {
    const EdgeDelivery delivery{*this};
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Outcome refused = admit(Op::Read, reg, nullptr, 0); refused != Outcome::Ok) {
        return refused;
    }
    refreshOutputs();
    const uint8_t pg = currentPage();
    if (beyond == BeyondTheMap::Refused && reg + len > 0x80) {
        sysErr_ = kErrAddressOutOfRange;
        record(Op::Read, reg, nullptr, 0, Outcome::OutOfRange, pg);
        return Outcome::OutOfRange;
    }
    for (size_t i = 0; i < len; ++i) {
        const size_t r = reg + i;
        out[i] = r < 0x80 ? registerValue(pg, static_cast<uint8_t>(r)) : 0;
    }
    garble(pg, reg, out, len);
    if (pg == 0 && reg <= kIntSta && kIntSta < reg + len) interrupts_.clearStatus();
    const Outcome outcome = reg + len > 0x80 || reg >= 0x80 ? Outcome::OutOfRange : Outcome::Ok;
    if (outcome == Outcome::OutOfRange) sysErr_ = kErrAddressOutOfRange;
    record(Op::Read, reg, out, len, outcome, pg);
    return outcome;
}

uint8_t Chip::registerValue(uint8_t pg, uint8_t r) {
    if (r == reg::PAGE_ID) return pages_[0][reg::PAGE_ID];
    if (pg == 0) {
        switch (r) {
            case reg::CHIP_ID: return chipId_;
            case reg::CALIB_STAT: return calibStat_;
            case kIntSta: return interrupts_.status();  // cleared by a read (readRegisters)
            case kSysClkStatus: return 0x00;  // ST_MAIN_CLK 0: free to configure the clock
            case kSysErr: return systemError();
            case kSysStatus:
                if (clock_.now() < idleAt_) {
                    return clock_.now() < idleAt_ - options_.peripheralInitTime
                               ? kStatusInitSystem
                               : kStatusInitPeripherals;
                }
                if (selfTesting()) return kStatusSelfTest;
                if (systemError() != 0) return kStatusError;
                if (activeMode_ == 0) return kStatusIdle;
                return fusionMode(activeMode_) ? kStatusFusion : kStatusNoFusion;
            default: break;
        }
    }
    return pages_[pg & 1][r];
}

uint8_t Chip::systemError() const {
    return options_.systemError != 0 ? options_.systemError : sysErr_;
}

bool Chip::selfTesting() const {
    return clock_.now() < selfTestDone_;
}

Outcome Chip::writeRegister(uint8_t r, uint8_t value) {
    const uint8_t pg = currentPage();
    if (selfTesting()) return Outcome::Ignored;  // the self-test pauses every other feature
    if (r == reg::PAGE_ID) {
        if (value > 1) {
            sysErr_ = kErrValueOutOfRange;
            return Outcome::Ignored;
        }
        pages_[0][reg::PAGE_ID] = value;
        return Outcome::Ok;
    }
    if (pg == 0 && r == reg::SYS_TRIGGER) {
        // Reset and interrupt reset act in every mode (the reset itself follows the write); the
        // clock source and the self-test only in configuration mode. The trigger bits clear
        // themselves; only the clock selection stays.
        if (value & kResetIntBit) interrupts_.resetInterrupt();
        const bool config = configWindowOpen();
        if (config) {
            pages_[0][r] = value & kClockSelectBit;
            if (value & kSelfTestBit) {
                selfTestDone_ = clock_.now() + kSelfTestTime;
                // The sensors are tested again; the microcontroller keeps its power-on result.
                const uint8_t sensors = kSelfTestAcc | kSelfTestMag | kSelfTestGyr;
                pages_[0][kStResult] = static_cast<uint8_t>((pages_[0][kStResult] & kSelfTestMcu) |
                                                            (sensors & ~options_.failingSelfTests));
            }
            return Outcome::Ok;
        }
        const bool outOfMode =
            (value & kSelfTestBit) || (value & kClockSelectBit) != (pages_[0][r] & kClockSelectBit);
        return outOfMode ? Outcome::Ignored : Outcome::Ok;
    }
    switch (accessOf(pg, r)) {
        case Access::ReadOnly: sysErr_ = kErrWriteError; return Outcome::NotWritable;
        case Access::ConfigOnly:
            if (!configWindowOpen()) return Outcome::Ignored;
            break;
        case Access::AnyMode: break;
    }
    if (pg == 0 && r == reg::OPR_MODE) {
        const uint8_t mode = value & 0x0F;
        if (mode > kHighestMode) {
            sysErr_ = kErrValueOutOfRange;
            return Outcome::Ignored;
        }
        configWindowOpen();  // settle a switch that has completed
        sysErr_ = 0;         // a valid mode change starts the system over
        if (powerMode() == kPowerLow && mode != 0 && !(outputsOf(mode) & kAcc)) {
            // Low-power mode watches the accelerometer; it still runs, in normal power.
            sysErr_ = kErrLowPowerUnavailable;
        }
        pages_[0][r] = value;
        if (mode != pendingMode_) {
            const Micros took = mode == 0 ? options_.toConfigTime : options_.fromConfigTime;
            pendingMode_ = mode;
            switchDone_ = clock_.now() + (mode == activeMode_ ? Micros{0} : took);
        }
        return Outcome::Ok;
    }
    if (pg == 0 && r == reg::AXIS_MAP_CONFIG && !validAxisMap(value)) {
        // "The previous configuration will be restored."
        sysErr_ = kErrValueOutOfRange;
        return Outcome::Ignored;
    }
    if (pg == 0 && r == reg::PWR_MODE) {
        if ((value & 3) == 3) {  // reserved
            sysErr_ = kErrValueOutOfRange;
            return Outcome::Ignored;
        }
        settle();  // the motion so far ran in the old power mode
        if (powerMode() == kPowerSuspend && (value & 3) != kPowerSuspend)
            resumeAt_ = clock_.now() + options_.wakeUpTime;
    }
    pages_[pg][r] = value;
    return Outcome::Ok;
}

Outcome Chip::writeRegisters(uint8_t reg, const uint8_t* data, size_t len) {
    const EdgeDelivery delivery{*this};
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Outcome refused = admit(Op::Write, reg, data, len); refused != Outcome::Ok) {
        return refused;
    }
    refreshOutputs();
    const uint8_t pageAtStart = currentPage();
    const bool slowBefore = powerMode() != kPowerNormal;
    // Byte by byte, as the register address advances: a write covering read-only or reserved
    // registers still applies every byte the others take (partial, not all-or-nothing), and
    // the serial interface answers it 0x05. UNCONFIRMED: on I2C the chip takes bytes as they
    // arrive, not knowing the length, so it cannot refuse a write whole; the serial interface
    // is assumed to write through the same register engine.
    // The worst of the bytes' outcomes, in the order Ok < Ignored < NotWritable < OutOfRange.
    Outcome outcome = Outcome::Ok;
    auto worse = [](Outcome a, Outcome b) { return static_cast<int>(a) > static_cast<int>(b); };
    bool resetRequested = false;
    for (size_t i = 0; i < len; ++i) {
        const size_t r = reg + i;
        Outcome o = Outcome::OutOfRange;
        if (r < 0x80) {
            o = writeRegister(static_cast<uint8_t>(r), data[i]);
        } else {
            sysErr_ = kErrAddressOutOfRange;
        }
        if (worse(o, outcome)) outcome = o;
        if (pageAtStart == 0 && r == reg::SYS_TRIGGER && (data[i] & kResetBit))
            resetRequested = true;
    }
    record(Op::Write, reg, data, len, outcome, pageAtStart);
    const bool slow = slowBefore || powerMode() != kPowerNormal;
    writeGapUntil_ = slow ? clock_.now() + options_.slowWriteGap : Micros{0};
    // The write is acknowledged first; then the chip goes silent while it boots.
    if (resetRequested) applyReset();
    return outcome;
}

uint8_t Chip::peek(uint8_t pg, uint8_t r) {
    const EdgeDelivery delivery{*this};
    std::lock_guard<std::mutex> lock(mutex_);
    refreshOutputs();
    return r < 0x80 ? registerValue(pg & 1, r) : 0;
}

void Chip::poke(uint8_t pg, uint8_t r, uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if ((pg & 1) == 0 && r == kIntSta) {
        interrupts_.setStatus(value);  // INT_STA lives in the engine
        return;
    }
    if (r < 0x80) pages_[pg & 1][r] = value;
}

std::array<uint8_t, 22> Chip::offsets() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::array<uint8_t, 22> out{};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = pages_[0][reg::ACC_OFFSET_X_LSB + i];
    return out;
}

uint8_t Chip::modeRegister() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pages_[0][reg::OPR_MODE];
}

OpMode Chip::effectiveMode() {
    const EdgeDelivery delivery{*this};
    std::lock_guard<std::mutex> lock(mutex_);
    configWindowOpen();
    return static_cast<OpMode>(activeMode_);
}

bool Chip::booting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_.now() < bootDone_;
}

bool Chip::answering() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !absent_ && clock_.now() >= bootDone_;
}

unsigned Chip::resets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

uint64_t Chip::currentSampleIndex() {
    const EdgeDelivery delivery{*this};
    std::lock_guard<std::mutex> lock(mutex_);
    settle();
    return static_cast<uint64_t>(motionTime_ / kSamplePeriod);
}

std::vector<Transaction> Chip::transactions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Chip::clearTransactions() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

void Chip::setCalibrationStatus(uint8_t calibStat) {
    std::lock_guard<std::mutex> lock(mutex_);
    setCalibration(calibStat);
}

void Chip::setCalibration(uint8_t calibStat) {
    putCalibratedOffsets(pages_[0].data(), calibStat_, calibStat);
    calibStat_ = calibStat;
}

void Chip::onInterruptPin(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(pinMutex_);
    pinCallback_ = std::move(callback);
}

bool Chip::interruptPinHigh() {
    const EdgeDelivery delivery{*this};
    std::lock_guard<std::mutex> lock(mutex_);
    settle();
    return interrupts_.pinHigh();
}

void Chip::advance() {
    const EdgeDelivery delivery{*this};
    std::lock_guard<std::mutex> lock(mutex_);
    settle();
}

Chip::EdgeDelivery::~EdgeDelivery() {
    // A call into the chip from the callback itself leaves its edges to the loop below.
    const std::thread::id self = std::this_thread::get_id();
    if (chip.pendingEdges_.load() == 0 || chip.deliverer_.load() == self) return;
    std::lock_guard<std::mutex> lock(chip.pinMutex_);
    chip.deliverer_ = self;
    for (; chip.pendingEdges_.load() > 0; --chip.pendingEdges_) {
        if (chip.pinCallback_) chip.pinCallback_();
    }
    chip.deliverer_ = std::thread::id();
}

void Chip::failNext(unsigned count) {
    std::lock_guard<std::mutex> lock(mutex_);
    failNext_ = count;
}

void Chip::setFailureRate(double p) {
    std::lock_guard<std::mutex> lock(mutex_);
    failureRate_ = p;
}

void Chip::setAbsent(bool absent) {
    std::lock_guard<std::mutex> lock(mutex_);
    absent_ = absent;
}

void Chip::setChipId(uint8_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    chipId_ = id;
}

void Chip::setNeverBoots(bool never) {
    std::lock_guard<std::mutex> lock(mutex_);
    neverBoots_ = never;
    // Lifting the fault lets a chip that is stuck in boot finish booting.
    if (!never && bootDone_ == Micros::max()) bootAt(clock_.now() + options_.bootTime);
}

void Chip::setSelfTestFailures(uint8_t stResultBits) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.failingSelfTests = stResultBits;
}

void Chip::setSystemError(uint8_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.systemError = code;
}

void Chip::resetNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    applyReset();
}

void Chip::failWritesTo(uint8_t page, uint8_t reg, unsigned count) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeFault_ = {page, reg, count};
}

void Chip::setCorruptionRate(double p) {
    setCorruption(Corruption::Bit7, p);
}

void Chip::setCorruption(Corruption pattern, double rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    corruption_ = pattern;
    corruptionRate_ = rate;
}

uint64_t Chip::corruptedReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return corruptedReads_;
}

void Chip::garble(uint8_t pg, uint8_t reg, uint8_t* out, size_t len) {
    if (corruptionRate_ <= 0) return;
    auto happens = [this] {
        return std::uniform_real_distribution<double>(0, 1)(rng_) < corruptionRate_;
    };
    bool garbled = false;
    if (corruption_ == Corruption::Bit7) {
        for (size_t i = 0; i < len; ++i) {
            if (happens()) {
                out[i] ^= 0x80;
                garbled = true;
            }
        }
    } else if (happens()) {
        const size_t after = reg + len;
        const uint8_t next = after < 0x80 ? registerValue(pg, static_cast<uint8_t>(after)) : 0;
        const std::vector<uint8_t> before(out, out + len);
        corrupt(corruption_, rng_, out, len, next);
        garbled = !std::equal(before.begin(), before.end(), out);
    }
    corruptedReads_ += garbled;
}

}  // namespace orvane::sim
