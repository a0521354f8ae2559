// The private state of a BNO055 handle and the operations of its lower layers.
#pragma once

#include <orvane/bno055.hpp>

#include "after_fork.hpp"
#include "clock.hpp"
#include "internal/unique_fd.hpp"
#include "motion_events.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace orvane {

// The built-in bus a handle talks to when no transport is set.
enum class BusType : uint8_t { I2C = 0, UART = 1 };

// Marks a transport as open in Impl::fd; never passed to a system call.
inline constexpr int kTransportOpenFd = 999;

// The page-1 sensor settings of AMG mode: accelerometer ±4 g, 1000 Hz, normal power; gyroscope
// 2000 °/s, 523 Hz, normal power.
inline constexpr uint8_t kAmgAccConfig = 0x1D;
inline constexpr uint8_t kAmgGyrConfig0 = 0x00;
inline constexpr uint8_t kAmgGyrConfig1 = 0x00;

// PWR_MODE values.
inline constexpr uint8_t kPowerNormal = 0x00, kPowerLow = 0x01, kPowerSuspend = 0x02;
// In low-power and suspend modes the chip needs this long after a write before the next access
// (Table 4-8; 2 µs in normal mode, which a bus transaction always takes).
inline constexpr detail::Micros kSlowModeWriteGap{450};

// SYS_STATUS codes the driver acts on.
inline constexpr uint8_t kStatusError = 1, kStatusInitPeripherals = 2, kStatusInitSystem = 3;
// The states of a chip still initialising after a reset.
inline constexpr bool initialising(uint8_t status) {
    return status == kStatusInitSystem || status == kStatusInitPeripherals;
}

// Which handle and reader the calling thread runs for; empty on every other thread. Set once by
// each reader thread as it starts, so a thread can tell its own handle's readers from others
// without looking at another thread's std::thread object.
struct ReaderIdentity {
    const void* owner = nullptr;   // the handle state
    const void* reader = nullptr;  // the reader group
};
inline thread_local ReaderIdentity currentReader;

// What every background reader has: its thread, its running flag and its consumer.
// Start and stop are serialised per reader, so any number of threads may call them in any order:
// each thread is joined exactly once, and the last call wins. A stop that may not join (on the
// reader's own thread, or on another reader of its handle, which that reader may be waiting for)
// only asks, without that lock; asking and starting exclude each other, so the flag and the
// wake-up always agree. In a child of fork() the reader's thread stayed in the parent: the reader
// counts as stopped there, and nothing waits for that thread.
template <class Record>
struct ReaderThread {
    ReaderThread() : generation_(detail::forkGeneration()) {}

    std::thread thread;
    std::atomic<bool> running{false};
    std::function<void(const Record&)> callback;
    // Raised by a stop, so a reader waiting for its next cycle ends at once, whatever its rate.
    detail::Interrupt wake;

    // Ask the thread to end: clear the flag and wake it if it waits for its next cycle.
    void requestStop() {
        takeOverAfterFork();
        std::lock_guard<std::mutex> lock(flagMutex_);
        running.store(false);
        wake.raise();
    }

    // Ask the thread to end and wait for it; also joins a thread that ended on its own. From
    // the reader's own thread it only asks (a thread cannot join itself); the ended thread is
    // joined by the next start, stop or teardown.
    void stop() {
        if (isCurrentThread()) {
            requestStop();
            return;
        }
        takeOverAfterFork();
        std::lock_guard<std::mutex> lock(control_);
        requestStop();
        if (thread.joinable()) thread.join();
    }

    // Teardown on the reader's own thread: ask it to end and let it go, since it cannot be
    // joined from itself.
    void release() {
        requestStop();
        thread.detach();
    }

    // True on the reader's own thread, which must never join itself.
    bool isCurrentThread() const { return currentReader.reader == this; }

    // Start `body` on a new thread for the handle state `owner`: refused while running or once
    // `closed` is set (nothing changes); an earlier thread that has ended is joined first;
    // `prepare` stores the pacing parameter, or acquires what the thread waits on and returns
    // false when it cannot (nothing starts). Everything the thread reads is in place before the
    // flag is set and the thread starts.
    template <class Prepare, class Body>
    bool start(const void* owner, const std::atomic<bool>& closed,
               std::function<void(const Record&)> consumer, Prepare prepare, Body body) {
        takeOverAfterFork();
        std::lock_guard<std::mutex> lock(control_);
        if (closed.load() || running.load()) return false;
        if (thread.joinable()) thread.join();
        if constexpr (std::is_void_v<std::invoke_result_t<Prepare&>>) {
            prepare();
        } else if (!prepare()) {
            return false;
        }
        callback = std::move(consumer);
        {
            std::lock_guard<std::mutex> flags(flagMutex_);
            wake.clear();
            running.store(true);
        }
        // The new thread waits until `thread` holds its handle: a teardown from inside its first
        // callback detaches it.
        std::unique_lock<std::mutex> handover(handoverMutex_);
        try {
            thread = std::thread([this, owner, body = std::move(body)]() mutable {
                { std::lock_guard<std::mutex> wait(handoverMutex_); }
                currentReader = {owner, this};
                body();
            });
        } catch (...) {
            running.store(false);
            throw;
        }
        return true;
    }

  private:
    // First use in a child of fork(): the thread stayed in the parent (unless this is it, forked
    // from inside a callback), and its handle may name a thread the child starts later, so it is
    // forgotten rather than joined or detached; locks a thread of the parent held are renewed.
    void takeOverAfterFork() {
        const uint64_t now = detail::forkGeneration();
        if (generation_.load(std::memory_order_acquire) == now) return;
        std::lock_guard<std::mutex> lock(detail::takeoverMutex());
        if (generation_.load(std::memory_order_relaxed) == now) return;
        if (!isCurrentThread()) {
            detail::renewInChild(thread);
            running.store(false);
        }
        detail::renewInChild(control_);
        detail::renewInChild(flagMutex_);
        detail::renewInChild(handoverMutex_);
        detail::renewInChild(wake);
        generation_.store(now, std::memory_order_release);
    }

    std::mutex control_;    // start, stop and the thread handle
    std::mutex flagMutex_;  // `running` and `wake` change together
    std::mutex handoverMutex_;
    std::atomic<uint64_t> generation_;  // the fork generation this reader's state belongs to
};

// Configuration sequences of one handle (a configuration window, an offsets access, a mode
// switch, begin, a reconnect, a restore) run one at a time, whatever thread starts them, so the
// chip always ends in the mode the last caller asked for. Recursive, because sequences nest: a
// save reads the offsets, a write that keeps failing inside a window reconnects. Taken before
// busMutex and never while holding it; the bus lock is still taken per transaction, so readers
// keep reading between the steps. The epoch is odd while a sequence runs: a reader compares it
// before and after a read to tell whether its frame may have caught the chip mid-sequence.
class SequenceLock {
  public:
    void lock() {
        mutex_.lock();
        if (depth_++ == 0) {
            owner_.store(std::this_thread::get_id());
            epoch_.fetch_add(1);
        }
    }
    void unlock() {
        if (--depth_ == 0) {
            epoch_.fetch_add(1);
            owner_.store(std::thread::id());
        }
        mutex_.unlock();
    }
    bool heldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }
    // Returns once no other thread runs a sequence, without starting one (the epoch stays).
    void waitUntilIdle() { std::lock_guard<std::recursive_mutex> wait(mutex_); }
    uint64_t epoch() const { return epoch_.load(); }

  private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // written only by the owner
    std::atomic<uint64_t> epoch_{0};
};

// A reader paced by a fixed rate.
template <class Record>
struct PollingReader : ReaderThread<Record> {
    explicit PollingReader(double initialRate) : rate(initialRate) {}
    double rate;  // Hz
    // The timestamped form's consumer, used instead of `callback` when set. The reader thread
    // clears it as its loop ends (a stream's producer ends the stream by being destroyed).
    std::function<void(const Timestamped<Record>&)> timedCallback;
};

// The sysfs GPIO line a reader waits on, opened by the start on the caller's thread.
struct GpioLine {
    int pin = -1;    // sysfs GPIO number
    UniqueFd value;  // its value file, held by the reader until it ends
};

// A reader paced by the chip's interrupt line; no line (on an open custom transport): every
// 10 ms.
struct InterruptReader : ReaderThread<BNO055::RawSensorData> {
    GpioLine line;
};

// The motion event reader: paced by the chip's interrupt line, or polling at a fixed rate.
struct MotionReader : ReaderThread<MotionEvent> {
    bool polling = false;
    GpioLine line;      // when not polling
    double rate = 0.0;  // Hz, when polling
};

// The state type is private to BNO055; the library's own code (and its tests) name it Impl.
struct ImplAccess {
    using State = BNO055::Impl;
    static State& state(BNO055& handle) { return *handle.impl_; }
};
using Impl = ImplAccess::State;

struct BNO055::Impl {
    Impl(BusType type, const UARTConfig& uart, uint8_t address, std::string_view device,
         std::unique_ptr<Transport> customTransport);
    ~Impl();
    // Tear a handle's state down from any thread, one of its own reader threads included: that
    // thread cannot join itself, so the other readers are stopped and joined, and the state is
    // handed to the reader thread, which destroys it once its loop has ended.
    // The handle keeps `owner` set until the readers are joined, so a callback in flight may
    // still use the handle; `owner` is empty afterwards.
    static void destroy(std::unique_ptr<Impl>& owner);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // --- state, in the documented declaration order ---
    BusType busType;
    UARTConfig uartConfig;
    uint8_t i2cAddress;
    std::string i2cDevice;
    int fd = -1;  // open descriptor, kTransportOpenFd for an open transport, -1 when closed
    std::mutex busMutex;
    Logger logger;
    Diagnostics diag;
    std::atomic<OpMode> currentMode{OpMode::Config};
    std::atomic<uint8_t> axisRemap{static_cast<uint8_t>(AxisMapConfig::P1)};
    std::atomic<uint8_t> axisSign{static_cast<uint8_t>(AxisMapSign::P1)};
    std::atomic<bool> extCrystal{false};
    std::atomic<uint8_t> unitSelection{0};
    // The power mode last entered through the handle (kPower*); a restore enters it again.
    std::atomic<uint8_t> powerMode{kPowerNormal};
    // The offsets a restore writes back: the last read from the chip or given to it, whichever
    // sequence came last. Written holding the sequence lock and busMutex; read holding either.
    bool offsetsCacheValid = false;
    std::array<uint8_t, 22> offsetsCache{};
    std::unique_ptr<Transport> transport;
    PollingReader<AllData> asyncReader{50.0};
    PollingReader<RawSensorData> rawReader{100.0};
    InterruptReader irqReader;
    MotionReader motionReader;
    std::string autoCalibrationPath;
    std::atomic<bool> autoCalibrationEnabled{false};
    std::atomic<bool> autoCalibrationSaved{false};
    std::mutex autoCalibrationMutex;
    // The serial line may still carry an answer to a request that failed; cleared once the
    // line has been drained. Guarded by busMutex, like fd.
    bool uartLineSuspect = false;
    // The last request put on the serial line (header and at most 31 data bytes), whose answer
    // may still be on its way while the line is suspect. Guarded by busMutex.
    std::array<uint8_t, 4 + 31> uartLastRequest{};
    size_t uartLastRequestSize = 0;
    // The last open of the i2c-dev node found the address bound to a kernel driver (EBUSY):
    // retrying cannot help until someone releases it, so register operations give up at once.
    // Set by every open; guarded by busMutex.
    bool i2cAddressHeld = false;
    // The chip is in low-power or suspend mode as far as the writes sent tell, and the next
    // access waits until writeGapUntil (driver clock). Guarded by busMutex.
    bool slowPowerMode = false;
    detail::Micros writeGapUntil{0};

    // --- keeping the chip in the recorded configuration ---
    SequenceLock sequence;
    // begin() wrote the page-1 sensor settings of AMG mode; a restore writes them again.
    std::atomic<bool> amgSensorSettings{false};
    // The chip is not known to hold the recorded configuration (a restore failed part way):
    // the next register access, on any thread outside a sequence, restores it.
    std::atomic<bool> restorePending{false};
    // The interrupt settings last given to setInterruptConfig, as register values; begin() and
    // every restore write them back. None: the chip's own are left alone. Guarded by the
    // sequence lock.
    std::optional<detail::InterruptRegisters> interruptRegisters;
    // The sources its INT_EN enables, the only ones a motion event names (any other bit of
    // INT_STA is a leftover or a bit flipped on the bus); every source while none are
    // recorded, since the chip's own settings are then in force.
    std::atomic<uint8_t> reportedSources{detail::kMotionSourceBits};
    // Set by teardown: readers can no longer be started.
    std::atomic<bool> tearingDown{false};
    // Automatic saving after a failed save: no new attempt before this time (driver clock, µs),
    // the wait doubling from 10 s up to 5 minutes. Zero: no wait.
    std::atomic<int64_t> autoSaveRetryAtUs{0};
    std::atomic<int64_t> autoSaveBackoffUs{0};

    // --- logging ---
    // The single message sink: the logger if set, otherwise one complete line on stderr.
    void log(LogLevel level, std::string_view message);

    // --- bring-up and configuration (the public methods forward here) ---
    bool begin(OpMode mode);
    bool reset();
    std::optional<uint8_t> probe();
    void close();
    void setMode(OpMode mode);
    OpMode getMode();
    void setAxisRemap(AxisMapConfig config);
    void setAxisSign(AxisMapSign sign);
    void setExtCrystalUse(bool use);
    void enterSuspendMode();
    void enterLowPowerMode();
    void enterNormalMode();
    // Re-arm automatic calibration and load its file, when enabled; the end of begin().
    void loadAutoCalibration();
    // `writes` inside a configuration window (see setAxisRemap), as one sequence.
    void inConfigurationWindow(const std::function<void()>& writes);

    // --- motion events ---
    bool setInterruptConfig(const InterruptConfig& config);
    bool getInterruptConfig(InterruptConfig& out);
    MotionSources readInterruptStatus();
    bool resetInterrupt();
    // `len` registers of page 1 from `first`, then page 0 again. Caller holds the sequence lock.
    bool readPage1(uint8_t first, uint8_t* out, uint8_t len);
    // One look of the motion event reader at INT_STA: release the pin and deliver what fired.
    // `edge`: the INT pin rose, so the pin is released whatever INT_STA holds.
    void lookAtInterruptStatus(bool edge);

    // --- background readers ---
    bool startAsyncReading(double rateHz, std::function<void(const AllData&)> callback);
    bool startRawAsyncReading(double rateHz, std::function<void(const RawSensorData&)> callback);
    bool startTimedAsyncReading(double rateHz,
                                std::function<void(const Timestamped<AllData>&)> callback);
    bool startTimedRawAsyncReading(double rateHz,
                                   std::function<void(const Timestamped<RawSensorData>&)> callback);
    // Reader thread scheduling (setReaderOptions), applied by each reader thread as it starts.
    std::mutex readerOptionsMutex;
    ReaderOptions readerOptions;
    void applyReaderOptions();
    bool startInterruptDrivenReading(int gpioPin,
                                     std::function<void(const RawSensorData&)> callback);
    bool startMotionEventReading(int gpioPin, std::function<void(const MotionEvent&)> callback);
    bool startMotionEventPolling(double rateHz, std::function<void(const MotionEvent&)> callback);
    // Stop a reader. From any reader thread of this handle it only asks the reader to end: that
    // reader may itself be waiting for the calling thread, so it is joined later.
    template <class Reader>
    void stopReader(Reader& reader) {
        if (onOwnReaderThread()) {
            reader.requestStop();
        } else {
            reader.stop();
        }
    }
    bool onOwnReaderThread() const { return currentReader.owner == this; }
    void runAsyncReader();
    void runRawReader();
    void runInterruptReader();
    void runMotionReader();
    // Exports sysfs GPIO `gpioPin`, sets it to input and rising edges and opens its value file;
    // invalid, with the error logged (and nothing unexported), when that cannot be opened.
    UniqueFd openGpioLine(int gpioPin);
    // Calls `onEdge` after each rising edge of `line` and `onWake` after each wait (an edge or the
    // 100 ms time-out) while `running` is set, then closes it and unexports the pin.
    void waitForGpioEdges(GpioLine& line, std::atomic<bool>& running,
                          const std::function<void()>& onEdge, const std::function<void()>& onWake);
    // Set on a reader thread whose handle was destroyed from that thread: the thread then
    // destroys the state when its loop ends. Only that thread reads or writes it.
    bool destroyOnReaderExit = false;

    // --- readouts the background readers share with the public accessors ---
    // Nothing when the read failed, or when the frame contradicted itself on two reads: then it
    // is counted in diag.inconsistent_frames and `dropped`, when given, is set.
    std::optional<RawSensorData> readRawSensorData(bool* dropped = nullptr) noexcept;
    std::optional<AllData> readAllData(bool* dropped = nullptr) noexcept;
    // The temperature of the last output burst delivered (°C), which the next must follow.
    static constexpr int kNoTemperature = INT32_MIN;
    std::atomic<int> lastTemperature{kNoTemperature};
    // Set for the handle's life once a data burst came back garbled (a reconnect keeps the
    // bus): fusion frames are then confirmed by a second read. noteBusGarbles() sets it and
    // logs the change once; any thread.
    std::atomic<bool> busGarbles{false};
    void noteBusGarbles();

    // --- calibration ---
    bool getSensorOffsets(std::array<uint8_t, 22>& out);
    void setSensorOffsets(const std::array<uint8_t, 22>& in);
    bool saveCalibrationFile(std::string_view path);
    bool loadCalibrationFile(std::string_view path);
    // The calibration status, or nothing when CALIB_STAT cannot be read.
    std::optional<CalibrationStatus> readCalibrationStatus();
    void enableAutoCalibration(std::string_view path);
    // Once per all-data reader cycle: save the offsets the first time the chip reports full
    // calibration while automatic calibration is armed. After a failed save the next attempt
    // waits (see autoSaveRetryAtUs).
    void autoCalibrationCheck();

    // --- register layer: every access above the bus layer goes through these four ---
    // Each takes busMutex for one attempt at a time, opens a closed bus on demand, retries,
    // and counts every failure in diag. read8/write8/writeLen reconnect after their last
    // attempt; readLen only reopens the bus once and otherwise drops the frame.
    bool read8(uint8_t reg, uint8_t& value, int retries = 3);
    bool write8(uint8_t reg, uint8_t value, int retries = 3);
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t len, int retries = 5);
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t len, int retries = 3);
    // read8/write8 of a page-0 register that must not be reached while a configuration sequence
    // runs on another thread (it may have selected page 1). Decided under the bus lock, so no
    // sequence can begin during the access: when one runs, false with `busy` set, and no access.
    bool read8OutsideSequences(uint8_t reg, uint8_t& value, bool& busy);
    bool write8OutsideSequences(uint8_t reg, uint8_t value, bool& busy);
    // Reopen the bus, reset the chip and write back the recorded configuration. Caller holds
    // the sequence lock, then busMutex, for the whole sequence.
    bool reconnect();
    // Write the recorded configuration to a chip in any state (raw writes, in the order of a
    // reconnect). On a failed write logs `failure` + the register's name at error level and
    // returns false. Caller holds the sequence lock; `busHeld`: and busMutex, with the bus open
    // (a reconnect), otherwise each write takes busMutex and opens a closed bus, and the waits
    // between them leave the bus to other threads.
    bool restoreRecordedConfiguration(const std::string& failure, bool busHeld);
    // After a reset, once the chip answers: polls SYS_STATUS (plain reads, never retried or
    // counted) while it reports it is initialising, 10 ms apart, up to 500 ms. Returns the
    // last status read (nothing when no read was answered), still 2 or 3 when it never
    // finished. `busHeld`: the caller holds busMutex (a reconnect).
    std::optional<uint8_t> awaitInitialised(bool busHeld);
    // When a restore is pending and the calling thread is not inside a sequence: restore now.
    void retryPendingRestore();
    // A reader got an all-zero frame, which no sensing mode produces, or found the chip in
    // configuration mode: true when the chip is in the recorded sensing mode all the same (a
    // genuine reading). Otherwise the chip lost its configuration (it reset itself): log it,
    // restore it, once, and return false.
    bool holdsRecordedMode();
    // Before a configuration change, on a thread inside a sequence: a chip that shows
    // configuration mode while a sensing mode is recorded reset itself; it gets the recorded
    // configuration back, as holdsRecordedMode() gives it.
    void restoreIfResetItself();
    // Logs the mode found instead of the recorded one and restores the recorded configuration;
    // a restore that fails part way is left pending.
    void restoreLostMode(uint8_t found);
    Diagnostics getDiagnostics();

    // --- bus layer: one transaction per call; no lock, retry, counting or logging ---
    // The caller holds busMutex, except for the first open of begin() and teardown.
    bool open_i2c();
    void close_bus();  // close whichever bus is open and mark it closed; no-op when closed
    bool read8_raw(uint8_t reg, uint8_t& value);
    bool readLen_raw(uint8_t reg, uint8_t* buffer, uint8_t len);
    bool write8_raw(uint8_t reg, uint8_t value);
    bool writeLen_raw(uint8_t reg, const uint8_t* data, uint8_t len);
    // The slow power modes' gap: waits, before an access, until writeGapUntil; after a write
    // (`ok`: acknowledged), follows the power mode it set and sets the next gap.
    void keepWriteGap();
    void afterWrite(uint8_t reg, const uint8_t* data, uint8_t len, bool ok);

    // Serial forms, chosen by the raw operations when busType is UART.
    bool open_uart();
    bool uart_read_exact(uint8_t* buffer, int count);   // each wait limited by uartConfig.timeout
    bool uart_send(const uint8_t* frame, size_t size);  // false: not sent, or not all of it
    bool uart_drain(int waitMs);                        // false: the line did not fall quiet
    bool uart_read8(uint8_t reg, uint8_t& value);
    bool uart_readLen(uint8_t reg, uint8_t* buffer, uint8_t len);
    bool uart_write8(uint8_t reg, uint8_t value);
    bool uart_writeLen(uint8_t reg, const uint8_t* data, uint8_t len);
};

}  // namespace orvane
