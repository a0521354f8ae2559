// The register model. Rules that matter to a driver are modelled where the chip enforces them:
// configuration registers only accept writes in configuration mode, mode switches take time,
// configuration mode zeroes the outputs and halts the fusion, and a system reset silences the
// chip for its boot time and restores the reset defaults.
#include "sim/chip.hpp"

#include <algorithm>

namespace orvane::sim {
namespace {

// Page 0 registers beyond the public register map.
constexpr uint8_t kAccId = 0x01, kMagId = 0x02, kGyrId = 0x03, kSwRevLsb = 0x04, kSwRevMsb = 0x05,
                  kBlRev = 0x06, kStResult = 0x36;
// Page 1 sensor and interrupt configuration block (configuration mode only).
constexpr uint8_t kPage1ConfigFirst = 0x08, kPage1ConfigLast = 0x1F;
constexpr uint8_t kResetBit = 0x20, kClockSelectBit = 0x80;
constexpr uint8_t kPwrSuspend = 0x02;
// The output registers: every data register up to and including the temperature.
constexpr uint8_t kFirstOutput = reg::ACC_DATA_X_LSB, kLastOutput = reg::TEMP;
constexpr uint8_t kHighestMode = static_cast<uint8_t>(OpMode::NDOF);

enum Output : unsigned { kAcc = 1, kMag = 2, kGyr = 4, kFusion = 8 };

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

}  // namespace

Chip::Chip(detail::Clock& clock, ChipOptions options)
    : clock_(clock), options_(options), rng_(options.seed) {
    applyReset();
    bootDone_ = clock_.now();  // powered up and booted before the first transaction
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
    p0[kStResult] = 0x0F;
    p0[reg::UNIT_SEL] = 0x80;
    p0[reg::AXIS_MAP_CONFIG] = static_cast<uint8_t>(AxisMapConfig::P1);
    p0[reg::AXIS_MAP_SIGN] = static_cast<uint8_t>(AxisMapSign::P1);
    Page& p1 = pages_[1];
    p1[0x08] = 0x0D;  // ACC_Config
    p1[0x09] = 0x6D;  // MAG_Config
    p1[0x0A] = 0x38;  // GYR_Config_0
    p1[0x0B] = 0x00;  // GYR_Config_1

    const Micros now = clock_.now();
    accrueMotion(now);
    activeMode_ = pendingMode_ = 0;
    switchDone_ = now;
    bootDone_ = neverBoots_ ? Micros::max() : now + options_.bootTime;
    shownSample_.reset();
    ++resets_;
}

bool Chip::sensing() const {
    return activeMode_ != 0 && pages_[0][reg::PWR_MODE] != kPwrSuspend;
}

void Chip::accrueMotion(Micros until) {
    if (until <= motionClockAt_) return;
    if (sensing()) motionTime_ += until - motionClockAt_;
    motionClockAt_ = until;
}

void Chip::settle() {
    const Micros now = clock_.now();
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
    if (outputs == 0 || pages_[0][reg::PWR_MODE] == kPwrSuspend) return;
    const uint64_t index = static_cast<uint64_t>(motionTime_ / kSamplePeriod);
    if (shownSample_ == index) return;
    shownSample_ = index;

    const Sample s = motionSample(index, options_.motion);
    Page& p0 = pages_[0];
    if (outputs & kAcc) putWords(&p0[reg::ACC_DATA_X_LSB], s.acc.data(), 3);
    if (outputs & kMag) putWords(&p0[reg::MAG_DATA_X_LSB], s.mag.data(), 3);
    if (outputs & kGyr) putWords(&p0[reg::GYR_DATA_X_LSB], s.gyr.data(), 3);
    if (outputs & kFusion) {
        putWords(&p0[reg::EUL_Heading_LSB], s.eul.data(), 3);
        putWords(&p0[reg::QUA_Data_w_LSB], s.qua.data(), 4);
        putWords(&p0[reg::LIA_Data_X_LSB], s.lia.data(), 3);
        putWords(&p0[reg::GRV_Data_X_LSB], s.grv.data(), 3);
    }
    p0[reg::TEMP] = static_cast<uint8_t>(s.temp);
}

Outcome Chip::admit(Op op, uint8_t reg, const uint8_t* data, size_t len) {
    Outcome refused = Outcome::Ok;
    if (absent_ || clock_.now() < bootDone_) {
        refused = Outcome::NoAnswer;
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

Outcome Chip::readRegisters(uint8_t reg, uint8_t* out, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Outcome refused = admit(Op::Read, reg, nullptr, 0); refused != Outcome::Ok) {
        return refused;
    }
    refreshOutputs();
    const bool onPage0 = currentPage() == 0;
    Page& p = page();
    for (size_t i = 0; i < len; ++i) {
        const size_t r = reg + i;
        uint8_t value = r < p.size() ? p[r] : 0;
        if (r == reg::PAGE_ID) value = pages_[0][reg::PAGE_ID];
        if (onPage0 && r == reg::CHIP_ID) value = chipId_;
        if (onPage0 && r == reg::CALIB_STAT) value = calibStat_;
        if (corruptionRate_ > 0 &&
            std::uniform_real_distribution<double>(0, 1)(rng_) < corruptionRate_) {
            value ^= 0x80;
        }
        out[i] = value;
    }
    const Outcome outcome = reg + len > 0x80 ? Outcome::OutOfRange : Outcome::Ok;
    record(Op::Read, reg, out, len, outcome, currentPage());
    return outcome;
}

Outcome Chip::writeRegister(uint8_t r, uint8_t value) {
    const bool onPage0 = currentPage() == 0;
    if (r == reg::PAGE_ID) {
        if (value > 1) return Outcome::Ignored;
        pages_[0][reg::PAGE_ID] = value;
        return Outcome::Ok;
    }
    if (!onPage0) {
        if (r < kPage1ConfigFirst || r > kPage1ConfigLast) return Outcome::NotWritable;
        if (!configWindowOpen()) return Outcome::Ignored;
        pages_[1][r] = value;
        return Outcome::Ok;
    }
    switch (r) {
        case reg::OPR_MODE: {
            const uint8_t mode = value & 0x0F;
            if (mode > kHighestMode) return Outcome::Ignored;
            configWindowOpen();  // settle a switch that has completed
            pages_[0][r] = value;
            if (mode != pendingMode_) {
                const Micros took = mode == 0 ? options_.toConfigTime : options_.fromConfigTime;
                pendingMode_ = mode;
                switchDone_ = clock_.now() + (mode == activeMode_ ? Micros{0} : took);
            }
            return Outcome::Ok;
        }
        case reg::PWR_MODE:
            settle();  // the motion time so far counts under the old power mode
            pages_[0][r] = value;
            return Outcome::Ok;
        case reg::UNIT_SEL: pages_[0][r] = value; return Outcome::Ok;
        case reg::SYS_TRIGGER:
            // The trigger bits clear themselves; only the clock selection stays.
            pages_[0][r] = value & kClockSelectBit;
            return Outcome::Ok;
        case reg::AXIS_MAP_CONFIG:
        case reg::AXIS_MAP_SIGN:
            if (!configWindowOpen()) return Outcome::Ignored;
            pages_[0][r] = value;
            return Outcome::Ok;
        default:
            if (r < reg::ACC_OFFSET_X_LSB || r > reg::MAG_RADIUS_MSB) return Outcome::NotWritable;
            if (!configWindowOpen()) return Outcome::Ignored;
            pages_[0][r] = value;
            return Outcome::Ok;
    }
}

Outcome Chip::writeRegisters(uint8_t reg, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Outcome refused = admit(Op::Write, reg, data, len); refused != Outcome::Ok) {
        return refused;
    }
    refreshOutputs();
    const uint8_t pageAtStart = currentPage();
    // The worst of the bytes' outcomes, in the order Ok < Ignored < NotWritable < OutOfRange.
    Outcome outcome = Outcome::Ok;
    auto worse = [](Outcome a, Outcome b) { return static_cast<int>(a) > static_cast<int>(b); };
    bool resetRequested = false;
    for (size_t i = 0; i < len; ++i) {
        const size_t r = reg + i;
        const Outcome o =
            r >= 0x80 ? Outcome::OutOfRange : writeRegister(static_cast<uint8_t>(r), data[i]);
        if (worse(o, outcome)) outcome = o;
        if (pageAtStart == 0 && r == reg::SYS_TRIGGER && (data[i] & kResetBit))
            resetRequested = true;
    }
    record(Op::Write, reg, data, len, outcome, pageAtStart);
    // The write is acknowledged first; then the chip goes silent while it boots.
    if (resetRequested) applyReset();
    return outcome;
}

uint8_t Chip::peek(uint8_t pg, uint8_t r) {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshOutputs();
    if (r == reg::PAGE_ID) return pages_[0][reg::PAGE_ID];
    if (pg == 0 && r == reg::CHIP_ID) return chipId_;
    if (pg == 0 && r == reg::CALIB_STAT) return calibStat_;
    return r < 0x80 ? pages_[pg & 1][r] : 0;
}

void Chip::poke(uint8_t pg, uint8_t r, uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    configWindowOpen();
    return static_cast<OpMode>(activeMode_);
}

bool Chip::booting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_.now() < bootDone_;
}

unsigned Chip::resets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

uint64_t Chip::currentSampleIndex() {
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
    calibStat_ = calibStat;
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
    if (!never && bootDone_ == Micros::max()) bootDone_ = clock_.now() + options_.bootTime;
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
    std::lock_guard<std::mutex> lock(mutex_);
    corruptionRate_ = p;
}

}  // namespace orvane::sim
