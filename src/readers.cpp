// Background readers: two polling readers paced by a rate, and one paced by the chip's
// interrupt line through sysfs GPIO (or every 10 ms on an open custom transport).
#include "clock.hpp"
#include "file_io.hpp"
#include "impl.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

using detail::Micros;

const std::string kGpioRoot = "/sys/class/gpio";
constexpr int kGpioPollTimeoutMs = 100;
constexpr int kMockIntervalMs = 10;

// Whole microseconds per cycle, truncated; zero (no waiting) when the rate gives no positive
// whole period: zero, negative, not a number, or above 1 MHz.
Micros periodFor(double rateHz) {
    const double us = 1e6 / rateHz;
    if (!(rateHz > 0) || !std::isfinite(us) || us < 1.0) return Micros{0};
    constexpr double kLongest = 1e15;  // about 31 years: beyond it, effectively never
    return Micros(static_cast<Micros::rep>(std::min(us, kLongest)));
}

// An absolute schedule: each cycle is due one period after the previous one was due, so the
// time a wake-up overshoots is not lost every cycle. A cycle that overran is followed at once,
// and the schedule restarts from then (no bursts to catch up). The sleep is to the due time
// itself, so a preemption between reading the clock and sleeping costs nothing either.
class Schedule {
  public:
    explicit Schedule(Micros period) : period_(period), due_(detail::clock().now()) {}

    void waitForNextCycle(const std::atomic<bool>& running) {
        if (period_.count() <= 0) return;
        due_ += period_;
        const Micros now = detail::clock().now();
        if (now >= due_) {
            due_ = now;
            return;
        }
        if (running.load()) detail::clock().sleepUntil(due_);
    }

  private:
    Micros period_;
    Micros due_;
};

template <class Record>
void deliver(ReaderThread<Record>& reader, const std::optional<Record>& record) {
    if (record && reader.callback && reader.running.load()) reader.callback(*record);
}

template <class Record, class Read, class AfterCycle>
void pollingLoop(BNO055::Impl& d, PollingReader<Record>& reader, Read read,
                 const char* failureMessage, AfterCycle afterCycle) {
    Schedule schedule(periodFor(reader.rate));
    while (reader.running.load()) {
        const std::optional<Record> record = read();
        if (record) {
            deliver(reader, record);
        } else {
            d.log(LogLevel::Warning, failureMessage);
        }
        afterCycle();
        schedule.waitForNextCycle(reader.running);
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

bool BNO055::Impl::startAsyncReading(double rateHz, std::function<void(const AllData&)> callback) {
    return asyncReader.start(
        std::move(callback), [&] { asyncReader.rate = rateHz; }, [this] { runAsyncReader(); });
}

bool BNO055::Impl::startRawAsyncReading(double rateHz,
                                        std::function<void(const RawSensorData&)> callback) {
    return rawReader.start(
        std::move(callback), [&] { rawReader.rate = rateHz; }, [this] { runRawReader(); });
}

bool BNO055::Impl::startInterruptDrivenReading(int gpioPin,
                                               std::function<void(const RawSensorData&)> callback) {
    return irqReader.start(
        std::move(callback), [&] { irqReader.gpioPin = gpioPin; },
        [this] { runInterruptReader(); });
}

// Each body ends by destroying the state when the handle was destroyed from inside one of this
// reader's callbacks: nothing may touch the state after that.
void BNO055::Impl::runAsyncReader() {
    log(LogLevel::Info, "Starting background async reading thread...");
    pollingLoop(
        *this, asyncReader, [this] { return readAllData(); }, "Async burst read failed",
        [this] { autoCalibrationCheck(); });
    log(LogLevel::Info, "Background async reading thread stopped.");
    if (destroyOnReaderExit) delete this;
}

void BNO055::Impl::runRawReader() {
    log(LogLevel::Info, "Starting background raw async reading thread...");
    pollingLoop(
        *this, rawReader, [this] { return readRawSensorData(); }, "Raw burst async read failed",
        [] {});
    log(LogLevel::Info, "Background raw async reading thread stopped.");
    if (destroyOnReaderExit) delete this;
}

void BNO055::Impl::runInterruptReader() {
    log(LogLevel::Info, "Starting background hardware interrupt (IRQ) waiting thread...");
    bool mock;
    {
        std::lock_guard<std::mutex> lock(busMutex);
        mock = transport && fd >= 0;  // an open custom transport has no GPIO line to wait on
    }
    if (mock) {
        while (irqReader.running.load()) {
            detail::sleepMs(kMockIntervalMs);
            deliver(irqReader, readRawSensorData());
        }
        log(LogLevel::Info, "Mock hardware interrupt thread stopped.");
    } else if (waitForGpioEdges()) {
        log(LogLevel::Info, "Hardware interrupt waiting thread stopped.");
    }
    if (destroyOnReaderExit) delete this;
}

bool BNO055::Impl::waitForGpioEdges() {
    const std::string pin = std::to_string(irqReader.gpioPin);
    const std::string dir = kGpioRoot + "/gpio" + pin;
    if (writeSysfs(kGpioRoot + "/export", pin)) detail::sleepMs(100);  // udev sets it up
    writeSysfs(dir + "/direction", "in");
    writeSysfs(dir + "/edge", "rising");

    UniqueFd value(::open((dir + "/value").c_str(), O_RDONLY | O_CLOEXEC));
    if (!value.valid()) {
        log(LogLevel::Error, "Failed to open GPIO value sysfs file for interrupt monitoring");
        irqReader.running.store(false);
        return false;
    }
    // Reading the value arms the edge notification; the level itself does not matter.
    char level;
    (void)!::read(value.get(), &level, 1);
    while (irqReader.running.load()) {
        pollfd p{value.get(), POLLPRI | POLLERR, 0};
        if (::poll(&p, 1, kGpioPollTimeoutMs) > 0 && (p.revents & POLLPRI)) {
            ::lseek(value.get(), 0, SEEK_SET);
            (void)!::read(value.get(), &level, 1);
            deliver(irqReader, readRawSensorData());
        }
    }
    value.close();
    writeSysfs(kGpioRoot + "/unexport", pin);
    return true;
}

// Public face.
bool BNO055::startAsyncReading(double rate_hz, std::function<void(const AllData&)> callback) {
    return impl_->startAsyncReading(rate_hz, std::move(callback));
}
void BNO055::stopAsyncReading() {
    impl_->asyncReader.stop();
}
bool BNO055::startRawAsyncReading(double rate_hz,
                                  std::function<void(const RawSensorData&)> callback) {
    return impl_->startRawAsyncReading(rate_hz, std::move(callback));
}
void BNO055::stopRawAsyncReading() {
    impl_->rawReader.stop();
}
bool BNO055::startInterruptDrivenReading(int gpio_pin,
                                         std::function<void(const RawSensorData&)> callback) {
    return impl_->startInterruptDrivenReading(gpio_pin, std::move(callback));
}
void BNO055::stopInterruptDrivenReading() {
    impl_->irqReader.stop();
}

}  // namespace orvane
