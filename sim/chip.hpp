// A software model of the BNO055's register interface, for running the real driver code paths
// without a chip: register pages, mode and reset timing, a motion model for the outputs, the
// interrupt controller and its INT pin, a transaction log and seeded fault injection. Bus front
// ends (in-process Transport, i2c-dev, serial) sit on top of it and turn its answers into their
// bus's form.
#pragma once

#include <orvane/bno055.hpp>

#include "sim/corruption.hpp"
#include "sim/interrupts.hpp"
#include "sim/motion_script.hpp"
#include "src/clock.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace orvane::sim {

using detail::Micros;

// One output sample in register units, as the chip stores it: acceleration, magnetic field,
// angular rate, Euler angles (heading, roll, pitch), quaternion, linear acceleration, gravity and
// temperature, in the units and axes the chip is set to (see Presentation).
struct Sample {
    std::array<int16_t, 3> acc{};  // = gravity + linear acceleration, exactly
    std::array<int16_t, 3> mag{};
    std::array<int16_t, 3> gyr{};
    std::array<int16_t, 3> eul{};  // heading, roll, pitch
    std::array<int16_t, 4> qua{};  // w, x, y, z
    std::array<int16_t, 3> lia{};
    std::array<int16_t, 3> grv{};
    int8_t temp = 0;
};

// What the simulated body does.
enum class Motion : uint8_t {
    Turning,  // turning slowly about its vertical axis while rocking gently, with a small vibration
    Still,    // level and at rest
};

// How the chip presents its outputs: the unit selection (UNIT_SEL) and the axis remap and signs
// (AXIS_MAP_CONFIG, AXIS_MAP_SIGN). The default is what the driver's begin() selects: m/s², µT,
// degrees per second, degrees, °C, Windows orientation, the power-on placement.
//   UNIT_SEL bit 0: acceleration (and linear acceleration, gravity) 0 = m/s², 100 LSB per m/s²;
//                   1 = mg, 1 LSB per mg
//            bit 1: angular rate 0 = dps, 16 LSB per dps; 1 = rps, 900 LSB per rad/s
//            bit 2: Euler angles 0 = degrees, 16 LSB per degree; 1 = radians, 900 LSB per rad
//            bit 4: temperature 0 = °C, 1 LSB per °C; 1 = °F, 1 LSB per 2 °F
//            bit 7: orientation convention 0 = Windows, 1 = Android (pitch counts the other way)
//   AXIS_MAP_CONFIG bits 1:0, 3:2, 5:4: the body axis (0 = X, 1 = Y, 2 = Z) that becomes the
//                   remapped X, Y, Z; AXIS_MAP_SIGN bits 2, 1, 0: remapped X, Y, Z negated.
struct Presentation {
    uint8_t unitSel = 0x00;
    uint8_t axisMap = 0x24;
    uint8_t axisSign = 0x00;
};

// The motion model. Sample k is the state after k × 10 ms of sensing: the chip's fusion outputs
// run at 100 Hz, and the model stands still while the chip is not sensing (configuration mode,
// suspend, boot), as the chip's fusion halts then. The sample is presented as `how` says;
// `script`'s events act on the body as well.
Sample motionSample(uint64_t index, Motion motion = Motion::Turning, Presentation how = {},
                    const MotionScript& script = {});

// True when `axisMap` maps each body axis to exactly one remapped axis; the chip keeps its
// previous remap when given any other value.
bool validAxisMap(uint8_t axisMap);

// The 45 bytes of registers 0x08..0x34 holding `s`, in register order.
std::array<uint8_t, 45> encodeOutputs(const Sample& s);

inline constexpr Micros kSamplePeriod{10000};

enum class Op : uint8_t { Read, Write };

enum class Outcome : uint8_t {
    Ok,           // answered; a write was applied in full
    Ignored,      // write acknowledged but (partly) not applied: wrong mode, or a value refused
    NotWritable,  // write acknowledged but (partly) refused: a read-only or reserved register
    OutOfRange,   // (partly) beyond the register map: writes there are lost, reads give zeros
    Failed,       // an injected transaction failure
    TooSoon,      // a write refused: it came within ChipOptions::slowWriteGap of the last one
    NoAnswer,     // nobody answered: chip absent or still booting
};

// What a read reaching beyond the register map gets.
enum class BeyondTheMap : uint8_t {
    Zeros,    // the registers it covers, zeros past 0x7F (I2C: the chip cannot refuse mid-read)
    Refused,  // nothing: the whole read is refused (the serial interface answers an error)
};

// Whether the chip acknowledged the transaction (on I2C every outcome but these three is an ACK).
inline bool acknowledged(Outcome o) {
    return o != Outcome::Failed && o != Outcome::TooSoon && o != Outcome::NoAnswer;
}

// One bus transaction as the chip saw it.
struct Transaction {
    Micros time;  // clock time of the transaction
    Op op;
    uint8_t page;                // register page selected when it arrived
    uint8_t reg;                 // first register
    std::vector<uint8_t> bytes;  // bytes written, or bytes answered (after any corruption)
    Outcome outcome;
};

struct ChipOptions {
    Micros bootTime{650000};  // silent after a system reset
    // Then, answering in configuration mode, still initialising: SYS_STATUS 3 (system) for
    // systemInitTime, then 2 (peripherals) for peripheralInitTime, then idle. UNCONFIRMED: the
    // codes are in our notes, no duration is; these are short guesses. Whether the chip takes
    // writes meanwhile is not known either: the model takes them.
    Micros systemInitTime{10000};
    Micros peripheralInitTime{20000};
    Micros toConfigTime{19000};   // operating mode -> configuration mode
    Micros fromConfigTime{7000};  // configuration mode -> operating mode
    uint64_t seed = 1;            // for probabilistic faults
    Motion motion = Motion::Turning;
    bool logTransactions = true;  // off for long runs that would only grow the log
    MotionScript script = {};     // events on top of `motion`, in sensing time
    // Set: the chip calibrates itself over this time from when it answers after power-on and
    // after every reset (see calibrationLevels); zero: at once. Unset: CALIB_STAT follows
    // setCalibrationStatus.
    std::optional<Micros> calibrationTime;
    // Power-on self-test parts that fail after every reset, as ST_RESULT bits (0 accelerometer,
    // 1 magnetometer, 2 gyroscope, 3 microcontroller): those bits read 0. A self-test run with
    // SYS_TRIGGER fails the same sensor parts again.
    uint8_t failingSelfTests = 0;
    // Nonzero: once initialised after every reset the chip reports SYS_STATUS 1 (system error)
    // with this SYS_ERR code, and no mode change clears it (a fault, not a refused write).
    uint8_t systemError = 0;
    // In low-power and suspend modes the chip refuses a write that comes sooner than this after
    // the last one it took (Table 4-8: 450 µs; the 2 µs of normal mode is not modelled). A
    // write that enters or leaves them counts as one made in them. Zero: no gap enforced.
    Micros slowWriteGap{450};
    // From an any-motion in low-power mode, or from leaving suspend, until the sensors that
    // were off run again. UNCONFIRMED: our notes give no figure; a short guess.
    Micros wakeUpTime{5000};
};

// PWR_MODE values.
inline constexpr uint8_t kPowerNormal = 0x00, kPowerLow = 0x01, kPowerSuspend = 0x02;

// ST_RESULT bits, 1 = passed.
inline constexpr uint8_t kSelfTestAcc = 0x01, kSelfTestMag = 0x02, kSelfTestGyr = 0x04,
                         kSelfTestMcu = 0x08;

// The CALIB_STAT a chip calibrating itself over `total` shows `elapsed` into it: the gyroscope
// first (keeping still), then the accelerometer, the magnetometer, and the system last, each
// rising from 0 to 3.
uint8_t calibrationLevels(Micros elapsed, Micros total);

// Thread-safe: every transaction and every inspection takes the chip's lock, so one
// transaction (a 45-byte burst included) always sees one consistent sample.
class Chip {
  public:
    // `clock` supplies the chip's time and must outlive the chip.
    explicit Chip(detail::Clock& clock, ChipOptions options = {});

    // --- bus side: one transaction each; false means the chip did not acknowledge ---
    bool read(uint8_t reg, uint8_t* out, size_t len) {
        return acknowledged(readRegisters(reg, out, len));
    }
    bool write(uint8_t reg, const uint8_t* data, size_t len) {
        return acknowledged(writeRegisters(reg, data, len));
    }
    // The same, telling why a transaction was refused (a front end may answer differently for
    // an injected failure than for a chip that is not there). Only a read answered with data
    // clears INT_STA: one refused whole leaves `out` untouched and INT_STA as it was.
    Outcome readRegisters(uint8_t reg, uint8_t* out, size_t len,
                          BeyondTheMap beyond = BeyondTheMap::Zeros);
    Outcome writeRegisters(uint8_t reg, const uint8_t* data, size_t len);

    // --- inspection (not logged, no side effects on timing) ---
    uint8_t peek(uint8_t page, uint8_t reg);
    void poke(uint8_t page, uint8_t reg, uint8_t value);  // INT_STA: as if those sources fired
    std::array<uint8_t, 22> offsets();                    // registers 0x55..0x6A
    uint8_t modeRegister();                               // OPR_MODE as last written
    OpMode effectiveMode();         // the mode in force now (switches take time)
    bool booting();                 // silent after a reset
    bool answering();               // neither absent nor booting
    unsigned resets();              // system resets seen (written or injected)
    uint64_t currentSampleIndex();  // sample a sensing mode shows now (motion time / 10 ms)
    std::vector<Transaction> transactions();
    void clearTransactions();

    // --- scripting ---
    // CALIB_STAT; a sensor whose level reaches 3 puts fixed non-zero offsets into its offset
    // registers. A reset clears every level to 0 and the offsets to their defaults, as on the
    // chip; a chip with a calibrationTime overrides this as its time goes by.
    void setCalibrationStatus(uint8_t calibStat);

    // --- the INT pin and time passing without transactions ---
    // `callback` runs once per rising edge of the INT pin (latched high until RST_INT or a
    // reset), on the thread whose call into the chip raised it (a transaction, advance(), an
    // inspection), after the chip's lock is released. Calls never overlap. It may use the chip
    // but must not throw or call onInterruptPin. An empty function removes it.
    void onInterruptPin(std::function<void()> callback);
    // Whether the pin is high now (the chip brought up to its clock's time first).
    bool interruptPinHigh();
    // Brings the chip up to its clock's time: mode switches, the motion and the interrupt
    // engines, which raise the pin when due. A transaction does the same, so this is for time
    // passing without bus traffic: on a virtual clock call it after moving time; a chip on a
    // real-time clock needs it every few milliseconds for its pin to rise on time (ChipTicker).
    void advance();

    // --- faults (deterministic for a given seed and transaction order) ---
    void failNext(unsigned count);     // the next `count` transactions fail
    void setFailureRate(double p);     // each transaction fails with probability p
    void setAbsent(bool absent);       // nothing answers
    void setChipId(uint8_t id);        // CHIP_ID reads `id` (0xA0 restores)
    void setNeverBoots(bool never);    // after the next reset the chip stays silent
    void resetNow();                   // a spontaneous system reset
    void setCorruptionRate(double p);  // each read byte has bit 7 flipped with prob. p
    // Reads garbled as `pattern` says, `rate` its probability (per byte for Bit7, per read for
    // the others); a rate of 0 stops it. Whatever else fails or answers is unchanged.
    void setCorruption(Corruption pattern, double rate);
    uint64_t corruptedReads();  // reads answered with at least one byte garbled
    // ChipOptions::failingSelfTests from the next reset or self-test on; systemError at once.
    void setSelfTestFailures(uint8_t stResultBits);
    void setSystemError(uint8_t code);
    // The next `count` writes that cover register `reg` of `page` fail (~0u: every one).
    void failWritesTo(uint8_t page, uint8_t reg, unsigned count);

  private:
    using Page = std::array<uint8_t, 0x80>;

    Outcome admit(Op op, uint8_t reg, const uint8_t* data, size_t len);  // faults, absence, boot
    void record(Op op, uint8_t reg, const uint8_t* bytes, size_t len, Outcome outcome,
                uint8_t page);
    uint8_t currentPage() const;
    void refreshOutputs();
    void applyReset();
    void bootAt(Micros answering);  // the chip answers from then on, then initialises
    Outcome writeRegister(uint8_t reg, uint8_t value);  // Ok when the write was applied
    bool configWindowOpen();
    // Bring the mode and the motion time up to now: a pending mode switch completes at
    // switchDone_, and entering configuration mode zeroes every output.
    void settle();
    void accrueMotion(Micros until);
    void setCalibration(uint8_t calibStat);  // the levels and the offsets of sensors reaching 3
    bool sensing() const;
    uint8_t powerMode() const;
    // What a read of register `r` on page `pg` gives, status registers included.
    uint8_t registerValue(uint8_t pg, uint8_t r);
    // The configured corruption applied to `len` bytes read from `reg` of page `pg`.
    void garble(uint8_t pg, uint8_t reg, uint8_t* out, size_t len);
    bool selfTesting() const;
    uint8_t systemError() const;  // SYS_ERR: a modelled fault first, else the last refusal
    Page& page();

    std::mutex mutex_;
    detail::Clock& clock_;
    ChipOptions options_;
    std::mt19937_64 rng_;
    std::array<Page, 2> pages_{};
    std::vector<Transaction> log_;

    // mode switching: the previous mode stays in force until the switch completes
    uint8_t activeMode_ = 0;
    uint8_t pendingMode_ = 0;
    Micros switchDone_{0};
    // Time spent sensing, which drives the motion model, and the clock time it was last
    // brought up to.
    Micros motionTime_{0};
    Micros motionClockAt_{0};

    Micros bootDone_{0};
    Micros idleAt_{0};  // initialised: SYS_STATUS no longer 3 or 2
    bool neverBoots_ = false;
    bool absent_ = false;
    unsigned failNext_ = 0;
    double failureRate_ = 0.0;
    double corruptionRate_ = 0.0;
    Corruption corruption_ = Corruption::Bit7;
    uint64_t corruptedReads_ = 0;
    struct WriteFault {
        uint8_t page = 0, reg = 0;
        unsigned count = 0;
    } writeFault_;
    uint8_t chipId_ = kChipId;
    uint8_t calibStat_ = 0;
    uint8_t sysErr_ = 0;       // the last error, until a valid mode change or a reset
    Micros selfTestDone_{0};   // a self-test runs until then
    Micros writeGapUntil_{0};  // a write sooner is refused (slowWriteGap)
    Micros resumeAt_{0};       // the sensors run again from then after leaving suspend
    unsigned resets_ = 0;
    std::optional<uint64_t> shownSample_;

    InterruptEngine interrupts_;
    std::atomic<unsigned> pendingEdges_{0};     // rising edges not yet passed to the callback
    std::mutex pinMutex_;                       // held while the callback runs
    std::function<void()> pinCallback_;         // guarded by pinMutex_
    std::atomic<std::thread::id> deliverer_{};  // the thread running the callback
    // Passes pending edges to the callback when it goes out of scope: declared before the
    // chip's lock in a function, it runs once the lock is released.
    struct EdgeDelivery {
        Chip& chip;
        ~EdgeDelivery();
    };
};

}  // namespace orvane::sim
