// Background readers: two polling readers paced by a rate, one paced by the chip's interrupt
// line through sysfs GPIO (or every 10 ms on an open custom transport), and the motion event
// reader, paced by either.
#include "clock.hpp"
#include "file_io.hpp"
#include "impl.hpp"
#include "internal/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace orvane {
namespace {

using detail::Micros;

const std::string kGpioRoot = "/sys/class/gpio";
constexpr int kGpioPollTimeoutMs = 100;
constexpr int kMockIntervalMs = 10;
// The reader threads' default timer slack: the normal 50 µs shows in a 100 Hz reader's period
// jitter, and a reader sleeps once per cycle, so a tight slack costs no measurable power.
constexpr int64_t kReaderTimerSlackNs = 1000;

// Whole microseconds per cycle, truncated; zero (no waiting) when the rate gives no positive
// whole period: zero, negative, not a number, or above 1 MHz. A positive rate so small that its
// period overflows is the longest period, not "no wait".
Micros periodFor(double rateHz) {
    if (!(rateHz > 0)) return Micros{0};
    const double us = 1e6 / rateHz;  // +inf for the smallest rates
    if (us < 1.0) return Micros{0};
    constexpr double kLongest = 1e15;  // about 31 years: beyond it, effectively never
    return Micros(static_cast<Micros::rep>(std::min(us, kLongest)));
}

void lookAtMode(Impl& d);

// Every reader looks at the chip at least once a second, whatever its pace: a chip that reset
// itself comes back in configuration mode without its interrupt settings, so no event shows it,
// and a slow reader's next frame may be far off. A reader's own read of the chip counts as a
// look; otherwise the watch reads OPR_MODE.
class ResetWatch {
  public:
    static constexpr Micros kInterval{1000000};

    explicit ResetWatch(Impl& d) : d_(d), due_(detail::clock().now() + kInterval) {}
    // The reader has just read (or tried to read) the chip.
    void looked() { due_ = detail::clock().now() + kInterval; }
    void lookIfDue() {
        if (detail::clock().now() < due_) return;
        lookAtMode(d_);
        looked();
    }
    Micros due() const { return due_; }

  private:
    Impl& d_;
    Micros due_;
};

// An absolute schedule: each cycle is due one period after the previous one was due, so the
// time a wake-up overshoots is not lost every cycle. A cycle that overran is followed at once,
// and the schedule restarts from then (no bursts to catch up). The sleep is to the due time
// itself, so a preemption between reading the clock and sleeping costs nothing either.
class Schedule {
  public:
    explicit Schedule(Micros period) : period_(period), due_(detail::clock().now()) {}

    // A stop raises `wake`, which ends the wait at once. A wait past the watch's next look is
    // broken for that look. Returns the slots the schedule lost: the whole periods by which an
    // overrunning cycle's successor starts late.
    uint32_t waitForNextCycle(const std::atomic<bool>& running, detail::Interrupt& wake,
                              ResetWatch& watch) {
        if (period_.count() <= 0) return 0;
        due_ += period_;
        const Micros now = detail::clock().now();
        if (now >= due_) {
            const auto lost = (now - due_) / period_;
            due_ = now;
            return static_cast<uint32_t>(std::min<Micros::rep>(lost, UINT32_MAX));
        }
        while (running.load() && watch.due() < due_) {
            detail::clock().sleepUntil(watch.due(), wake);
            if (running.load()) watch.lookIfDue();
        }
        if (running.load()) detail::clock().sleepUntil(due_, wake);
        return 0;
    }

  private:
    Micros period_;
    Micros due_;
};

template <class Record>
void deliver(ReaderThread<Record>& reader, const Record& record) {
    if (reader.callback && reader.running.load()) reader.callback(record);
}

// What a polling reader counts for its timestamped form: cycles lost since the last sample and
// the next sequence number.
struct SampleCount {
    uint64_t sequence = 0;
    uint32_t missed = 0;
    void lose(uint32_t cycles) {
        missed = cycles > UINT32_MAX - missed ? UINT32_MAX : missed + cycles;
    }
};

// What no sensing mode produces: every output zero (a quaternion of all zeros is no rotation).
bool allZero(const Vector3& v) {
    return v.x == 0 && v.y == 0 && v.z == 0;
}
bool allZero(const BNO055::RawSensorData& r) {
    return allZero(r.accel) && allZero(r.mag) && allZero(r.gyro);
}
// OPR_MODE: configuration mode.
bool allZero(uint8_t mode) {
    return mode == 0;
}
bool allZero(const BNO055::AllData& a) {
    return allZero(a.accel) && allZero(a.mag) && allZero(a.gyro) && allZero(a.euler) &&
           allZero(a.linear_accel) && allZero(a.gravity) && a.quat.w == 0 && a.quat.x == 0 &&
           a.quat.y == 0 && a.quat.z == 0 && a.temp == 0;
}

enum class Cycle { Sample, Skipped, Failed };

// One read of a reader's cycle. A frame is a sample only when it was read outside every
// configuration sequence of the handle (configuration mode zeroes the outputs, and page 1 holds
// configuration where the data registers are) and is not the all-zero frame of a chip that lost
// its mode. Cycles inside a sequence are skipped quietly, without touching the bus.
template <class Record, class Read>
Cycle readSample(Impl& d, Read read, std::optional<Record>& record) {
    const uint64_t before = d.sequence.epoch();
    if (before % 2 != 0) return Cycle::Skipped;
    record = read();
    // A read that a sequence overlapped may have failed because of it (a reset silences the
    // chip): no warning for that either.
    if (d.sequence.epoch() != before) return Cycle::Skipped;
    if (!record) return Cycle::Failed;
    if (allZero(*record) && !d.holdsRecordedMode()) return Cycle::Skipped;
    return Cycle::Sample;
}

// A look at OPR_MODE, read as a frame is: skipped while a sequence runs, on the quiet path that
// never resets the chip, and configuration mode (its all-zero value) while a sensing mode is
// recorded is a chip that reset itself.
void lookAtMode(Impl& d) {
    if (d.currentMode.load() == OpMode::Config) return;  // a reset chip looks the same
    std::optional<uint8_t> mode;
    readSample<uint8_t>(
        d,
        [&d] {
            uint8_t value = 0;
            return d.readLen(reg::OPR_MODE, &value, 1) ? std::optional<uint8_t>(value)
                                                       : std::nullopt;
        },
        mode);
}

// The timestamp is taken as the data burst returns, before any check that follows it.
template <class Record, class Read, class AfterCycle>
void pollingLoop(Impl& d, PollingReader<Record>& reader, Read read, const char* failureMessage,
                 AfterCycle afterCycle) {
    Schedule schedule(periodFor(reader.rate));
    ResetWatch watch(d);
    SampleCount count;
    int64_t readAt = 0;
    bool dropped = false;  // the cycle's frame contradicted itself: counted, not a failed read
    auto timedRead = [&] {
        dropped = false;
        std::optional<Record> r = read(&dropped);
        readAt = detail::clock().nowNs();
        return r;
    };
    while (reader.running.load()) {
        std::optional<Record> record;
        switch (readSample<Record>(d, timedRead, record)) {
            case Cycle::Sample:
                if (reader.timedCallback) {
                    if (reader.running.load()) {
                        reader.timedCallback({*record, readAt, count.sequence++, count.missed});
                        count.missed = 0;
                    }
                } else {
                    deliver(reader, *record);
                }
                break;
            case Cycle::Failed:
                // A frame that contradicted itself twice may be a chip that reset itself and
                // shows configuration mode's outputs with something left in them.
                if (dropped) {
                    lookAtMode(d);
                } else {
                    d.log(LogLevel::Warning, failureMessage);
                }
                count.lose(1);
                break;
            case Cycle::Skipped: count.lose(1); break;
        }
        afterCycle();
        watch.looked();
        count.lose(schedule.waitForNextCycle(reader.running, reader.wake, watch));
    }
    reader.timedCallback = nullptr;
}

// The interrupt reader's read after an edge (or mock tick): failures are not reported here.
void readAndDeliver(Impl& d, InterruptReader& reader) {
    std::optional<BNO055::RawSensorData> record;
    if (readSample<BNO055::RawSensorData>(
            d, [&] { return d.readRawSensorData(); }, record) == Cycle::Sample) {
        deliver(reader, *record);
    }
}

// sysfs attribute files are opened, written and closed at once; one that cannot be opened is
// skipped.
bool writeSysfs(const std::string& path, const std::string& text) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!file.valid()) return false;
    detail::writeAll(file.get(), text.data(), text.size());
    return true;
}

}  // namespace

namespace {

// Starts a polling reader at `rateHz` with either consumer: the plain callback or the
// timestamped one (the other is left empty). A handle being torn down starts no reader (a
// callback of another reader may try).
template <class Record>
bool startPolling(Impl& d, PollingReader<Record>& reader, double rateHz,
                  std::function<void(const Record&)> plain,
                  std::function<void(const Timestamped<Record>&)> timed, void (Impl::*run)()) {
    return reader.start(
        &d, d.tearingDown, std::move(plain),
        [&] {
            reader.rate = rateHz;
            reader.timedCallback = std::move(timed);
        },
        [&d, run] { (d.*run)(); });
}

}  // namespace

bool BNO055::Impl::startAsyncReading(double rateHz, std::function<void(const AllData&)> callback) {
    return startPolling<AllData>(*this, asyncReader, rateHz, std::move(callback), nullptr,
                                 &Impl::runAsyncReader);
}

bool BNO055::Impl::startRawAsyncReading(double rateHz,
                                        std::function<void(const RawSensorData&)> callback) {
    return startPolling<RawSensorData>(*this, rawReader, rateHz, std::move(callback), nullptr,
                                       &Impl::runRawReader);
}

bool BNO055::Impl::startTimedAsyncReading(
    double rateHz, std::function<void(const Timestamped<AllData>&)> callback) {
    return startPolling<AllData>(*this, asyncReader, rateHz, nullptr, std::move(callback),
                                 &Impl::runAsyncReader);
}

bool BNO055::Impl::startTimedRawAsyncReading(
    double rateHz, std::function<void(const Timestamped<RawSensorData>&)> callback) {
    return startPolling<RawSensorData>(*this, rawReader, rateHz, nullptr, std::move(callback),
                                       &Impl::runRawReader);
}

// The line is opened by the start, on the caller's thread, so that a pin that cannot be used
// refuses the start instead of ending the reader's thread unseen. The start joins an ended
// reader first, which unexports the pin as it ends.
bool BNO055::Impl::startInterruptDrivenReading(int gpioPin,
                                               std::function<void(const RawSensorData&)> callback) {
    return irqReader.start(
        this, tearingDown, std::move(callback),
        [&] {
            bool mock;
            {
                std::lock_guard<std::mutex> lock(busMutex);
                mock = transport && fd >= 0;  // an open custom transport has no GPIO line
            }
            irqReader.line = GpioLine{gpioPin, mock ? UniqueFd() : openGpioLine(gpioPin)};
            return mock || irqReader.line.value.valid();
        },
        [this] { runInterruptReader(); });
}

bool BNO055::Impl::startMotionEventReading(int gpioPin,
                                           std::function<void(const MotionEvent&)> callback) {
    return motionReader.start(
        this, tearingDown, std::move(callback),
        [&] {
            motionReader.polling = false;
            motionReader.line = GpioLine{gpioPin, openGpioLine(gpioPin)};
            return motionReader.line.value.valid();
        },
        [this] { runMotionReader(); });
}

bool BNO055::Impl::startMotionEventPolling(double rateHz,
                                           std::function<void(const MotionEvent&)> callback) {
    return motionReader.start(
        this, tearingDown, std::move(callback),
        [&] {
            motionReader.polling = true;
            motionReader.rate = rateHz;
        },
        [this] { runMotionReader(); });
}

bool BNO055::Impl::holdsRecordedMode() {
    std::lock_guard<SequenceLock> lockSequence(sequence);  // the recorded mode holds still
    const OpMode recorded = currentMode.load();
    if (recorded == OpMode::Config) return false;  // no outputs to deliver
    uint8_t mode = 0;
    if (!read8(reg::OPR_MODE, mode)) return false;
    if (mode == static_cast<uint8_t>(recorded)) return true;
    restoreLostMode(mode);
    return false;
}

void BNO055::Impl::restoreIfResetItself() {
    if (currentMode.load() == OpMode::Config) return;
    uint8_t mode = 0;
    if (read8(reg::OPR_MODE, mode) && mode == static_cast<uint8_t>(OpMode::Config)) {
        restoreLostMode(mode);
    }
}

void BNO055::Impl::restoreLostMode(uint8_t mode) {
    const OpMode recorded = currentMode.load();
    char text[128];
    std::snprintf(text, sizeof text,
                  "BNO055 found in mode 0x%02X instead of 0x%02X (it may have reset itself); "
                  "restoring the recorded configuration",
                  mode, static_cast<unsigned>(recorded));
    log(LogLevel::Warning, text);
    restorePending =
        !restoreRecordedConfiguration("BNO055 restore failed: could not write ", false);
}

// Each body ends by destroying the state when the handle was destroyed from inside one of this
// reader's callbacks: nothing may touch the state after that.
void BNO055::Impl::runAsyncReader() {
    log(LogLevel::Info, "Starting background async reading thread...");
    applyReaderOptions();
    pollingLoop(
        *this, asyncReader, [this](bool* dropped) { return readAllData(dropped); },
        "Async burst read failed", [this] { autoCalibrationCheck(); });
    log(LogLevel::Info, "Background async reading thread stopped.");
    if (destroyOnReaderExit) delete this;
}

void BNO055::Impl::runRawReader() {
    log(LogLevel::Info, "Starting background raw async reading thread...");
    applyReaderOptions();
    pollingLoop(
        *this, rawReader, [this](bool* dropped) { return readRawSensorData(dropped); },
        "Raw burst async read failed", [] {});
    log(LogLevel::Info, "Background raw async reading thread stopped.");
    if (destroyOnReaderExit) delete this;
}

void BNO055::Impl::runInterruptReader() {
    log(LogLevel::Info, "Starting background hardware interrupt (IRQ) waiting thread...");
    applyReaderOptions();
    if (!irqReader.line.value.valid()) {
        while (irqReader.running.load()) {
            detail::sleepMs(kMockIntervalMs);
            readAndDeliver(*this, irqReader);
        }
        log(LogLevel::Info, "Mock hardware interrupt thread stopped.");
    } else {
        // Each read after an edge looks at the chip; without edges the watch does.
        ResetWatch watch(*this);
        auto onEdge = [&] {
            readAndDeliver(*this, irqReader);
            watch.looked();
        };
        waitForGpioEdges(irqReader.line, irqReader.running, onEdge, [&] { watch.lookIfDue(); });
        log(LogLevel::Info, "Hardware interrupt waiting thread stopped.");
    }
    if (destroyOnReaderExit) delete this;
}

// No mock mode: without a line to wait on, polling INT_STA is the caller's choice.
void BNO055::Impl::runMotionReader() {
    log(LogLevel::Info, "Starting background motion event thread...");
    applyReaderOptions();
    ResetWatch watch(*this);  // INT_STA tells nothing of a reset
    if (motionReader.polling) {
        Schedule schedule(periodFor(motionReader.rate));
        while (motionReader.running.load()) {
            lookAtInterruptStatus(false);
            watch.lookIfDue();
            schedule.waitForNextCycle(motionReader.running, motionReader.wake, watch);
        }
    } else {
        waitForGpioEdges(
            motionReader.line, motionReader.running, [this] { lookAtInterruptStatus(true); },
            [&] { watch.lookIfDue(); });
    }
    log(LogLevel::Info, "Background motion event thread stopped.");
    if (destroyOnReaderExit) delete this;
}

UniqueFd BNO055::Impl::openGpioLine(int gpioPin) {
    const std::string pin = std::to_string(gpioPin);
    const std::string dir = kGpioRoot + "/gpio" + pin;
    if (writeSysfs(kGpioRoot + "/export", pin)) detail::sleepMs(100);  // udev sets it up
    writeSysfs(dir + "/direction", "in");
    writeSysfs(dir + "/edge", "rising");

    const std::string path = dir + "/value";
    UniqueFd value(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!value.valid()) {
        const int error = errno;
        log(LogLevel::Error, "Failed to open GPIO value sysfs file for interrupt monitoring: " +
                                 path + ": " + std::generic_category().message(error));
        return value;
    }
    // Reading the value arms the edge notification, so that no edge after the start is lost;
    // the level itself does not matter.
    char level;
    (void)!::read(value.get(), &level, 1);
    return value;
}

void BNO055::Impl::waitForGpioEdges(GpioLine& line, std::atomic<bool>& running,
                                    const std::function<void()>& onEdge,
                                    const std::function<void()>& onWake) {
    char level;
    while (running.load()) {
        pollfd p{line.value.get(), POLLPRI | POLLERR, 0};
        if (::poll(&p, 1, kGpioPollTimeoutMs) > 0 && (p.revents & POLLPRI)) {
            ::lseek(line.value.get(), 0, SEEK_SET);
            (void)!::read(line.value.get(), &level, 1);
            onEdge();
        }
        if (running.load()) onWake();
    }
    line.value.close();
    writeSysfs(kGpioRoot + "/unexport", std::to_string(line.pin));
}

// Each option is tried on its own; what failed is reported in one warning.
void BNO055::Impl::applyReaderOptions() {
    ReaderOptions options;
    {
        std::lock_guard<std::mutex> lock(readerOptionsMutex);
        options = readerOptions;
    }
    std::string refused;
    auto refuse = [&](const std::string& option, int error) {
        if (!refused.empty()) refused += "; ";
        refused += option + ": " + std::generic_category().message(error);
    };
    if (options.cpu >= 0) {
        int error = EINVAL;
        if (options.cpu < CPU_SETSIZE) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(options.cpu, &set);
            error = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
        }
        if (error != 0) refuse("CPU " + std::to_string(options.cpu), error);
    }
    const int64_t slack = options.timerSlack_ns < 0 ? kReaderTimerSlackNs : options.timerSlack_ns;
    if (::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0) != 0) {
        refuse("timer slack " + std::to_string(slack) + " ns", errno);
    }
    if (options.fifoPriority > 0) {
        sched_param param{};
        param.sched_priority = options.fifoPriority;
        const int error = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
        if (error != 0)
            refuse("SCHED_FIFO priority " + std::to_string(options.fifoPriority), error);
    }
    if (!refused.empty()) {
        log(LogLevel::Warning,
            "Reader thread options not applied (" + refused + "); the reader runs without them");
    }
}

// Public face.
void BNO055::setReaderOptions(const ReaderOptions& options) {
    std::lock_guard<std::mutex> lock(impl_->readerOptionsMutex);
    impl_->readerOptions = options;
}
bool BNO055::startTimedAsyncReading(double rate_hz,
                                    std::function<void(const AllDataSample&)> callback) {
    return impl_->startTimedAsyncReading(rate_hz, std::move(callback));
}
bool BNO055::startTimedRawAsyncReading(double rate_hz,
                                       std::function<void(const RawSample&)> callback) {
    return impl_->startTimedRawAsyncReading(rate_hz, std::move(callback));
}
bool BNO055::startAsyncReading(double rate_hz, std::function<void(const AllData&)> callback) {
    return impl_->startAsyncReading(rate_hz, std::move(callback));
}
void BNO055::stopAsyncReading() {
    impl_->stopReader(impl_->asyncReader);
}
bool BNO055::startRawAsyncReading(double rate_hz,
                                  std::function<void(const RawSensorData&)> callback) {
    return impl_->startRawAsyncReading(rate_hz, std::move(callback));
}
void BNO055::stopRawAsyncReading() {
    impl_->stopReader(impl_->rawReader);
}
bool BNO055::startInterruptDrivenReading(int gpio_pin,
                                         std::function<void(const RawSensorData&)> callback) {
    return impl_->startInterruptDrivenReading(gpio_pin, std::move(callback));
}
void BNO055::stopInterruptDrivenReading() {
    impl_->stopReader(impl_->irqReader);
}

bool BNO055::startMotionEventReading(int gpio_pin,
                                     std::function<void(const MotionEvent&)> callback) {
    return impl_->startMotionEventReading(gpio_pin, std::move(callback));
}
bool BNO055::startMotionEventPolling(double rate_hz,
                                     std::function<void(const MotionEvent&)> callback) {
    return impl_->startMotionEventPolling(rate_hz, std::move(callback));
}
void BNO055::stopMotionEventReading() {
    impl_->stopReader(impl_->motionReader);
}

}  // namespace orvane
