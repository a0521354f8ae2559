// The Python module `orvane`: the records, the enums and the device class.
//
// GIL rules: every device method that touches the bus or waits on the chip runs without the
// GIL (a bring-up polls and sleeps for most of a second, a reconnect for more), and so do the
// reader start and stop methods and the device's destruction, so a reader waiting to deliver
// can finish. What runs without the GIL never calls into Python: the library's messages reach
// Python's logging through a thread of the module's own, which takes the GIL itself. A reader
// thread takes the GIL only around converting one record and calling the callable, and keeps
// its Python thread state until it ends, so it must never be joined with the GIL held. Python
// reference counts change only with the GIL held.
//
// Interpreter exit: an atexit hook stops every reader while the interpreter is still whole.
// Daemon threads keep running meanwhile and may be using devices; whatever they do, exit must
// neither hang nor crash. Three rules see to it:
// - no lock is held while joining a reader (a reader ending needs the GIL, which a daemon
//   thread may hold while it waits for that lock);
// - from the hook on, readers are refused, and the state shared with daemon threads is never
//   destroyed, since they may still use it while static destructors run;
// - CPython 3.11 ends a daemon thread that takes the GIL after finalisation began with
//   pthread_exit, which unwinds the stack and aborts the process as soon as the unwinding
//   crosses a noexcept C++ frame. So every place where this module gives the GIL up on a Python
//   thread is a counted section; the hook waits until each section has the GIL back, and a
//   section that ends after the hook instead parks its thread until the process ends (as
//   CPython 3.14 itself does with such threads). A bus call may wait on an absent chip for
//   minutes: the hook waits only for one that is taking the GIL back, and one still working
//   parks when it ends.
//
// fork(): the child has only the thread that forked. The library takes its readers and streams
// over there by itself; the module's own state shared with other threads (the device registry,
// the log pump, the counts the exit hook waits for) is taken over by handlers registered with
// os.register_at_fork, so that a child's exit hook neither waits for threads it does not have
// nor finds a lock held for ever.
#include <orvane/bno055.hpp>

#include "src/after_fork.hpp"
#include "src/log_line.hpp"
#include "src/motion_events.hpp"

#include <pybind11/eval.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
using orvane::BNO055;

namespace {

// --- Interpreter shutdown ----------------------------------------------------------------

class Device;

// What the exit hook shares with the threads still running at exit. Allocated once and never
// destroyed: a daemon thread may still be destroying a device while static destructors run.
struct ExitState {
    // Set by the hook, with the GIL held: no delivery enters Python and no reader starts.
    std::atomic<bool> exiting{false};
    // Set once the hook has stopped everything: a Python thread other than the one finalising
    // must not wait for the GIL any more.
    std::atomic<bool> hookDone{false};
    std::thread::id finalisingThread;  // the hook's thread; written before `exiting`

    // Deliveries inside Python right now. Such a delivery may be destroying a device (a garbage
    // collection during the call) or stopping another reader; the hook lets them finish.
    std::atomic<int> deliveriesInPython{0};
    // Reader threads keeping a Python thread state between deliveries (see KeptThreadState).
    std::atomic<int> threadStatesKept{0};
    // Reader start and stop calls from Python begun before `exiting`: the hook lets them finish
    // before it stops readers itself. A stop begun later takes `stopping`, which the hook holds
    // while it stops readers, so the two never join one thread at once.
    std::atomic<int> readerCalls{0};
    std::mutex stopping;
    // Sections in which a Python thread gave the GIL up in this module: the start and stop
    // methods (withoutGil) and the destruction of a device (deallocDevice) for their whole
    // length, the bus calls (whileTheChipWorks) only while they take the GIL back.
    std::atomic<int> gilFreeSections{0};

    // Every device alive. The hook pins those it stops; a pinned device's destruction waits.
    std::mutex registryMutex;
    std::condition_variable unpinned;
    std::unordered_set<Device*> devices;
};

ExitState& exitState() {
    static ExitState* const state = new ExitState;
    return *state;
}

bool pythonGone() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// Whether this thread may wait for the GIL: always before the hook is done (the hook waits for
// whoever does), afterwards only the finalising thread.
bool mayWaitForGil() {
    const ExitState& s = exitState();
    if (pythonGone()) return false;
    return !s.hookDone.load() || std::this_thread::get_id() == s.finalisingThread;
}

// Sections of this thread in which it gave up the GIL, nested or not.
thread_local int gilFreeSectionsHere = 0;

void openGilFreeSection() {
    ++exitState().gilFreeSections;
    ++gilFreeSectionsHere;
}

void closeGilFreeSection() {
    --gilFreeSectionsHere;
    --exitState().gilFreeSections;
}

// Called without the GIL just before a section takes it back. After the hook, a thread other
// than the finalising one would be ended by pthread_exit once finalisation begins: it never
// comes back instead, and no longer counts as a section the hook waits for.
void parkIfTooLateForPython() {
    ExitState& s = exitState();
    if (!s.hookDone.load() || std::this_thread::get_id() == s.finalisingThread) return;
    s.gilFreeSections -= gilFreeSectionsHere;
    gilFreeSectionsHere = 0;
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

// What the exit hook waits for in a GIL-free section: all of it, or only the GIL's return.
enum class HookWaits { ForTheWork, ForTheReturn };

// Runs `work` with the GIL released and gives what it returns. The GIL is taken back in plain
// code, never in a destructor; `work` may throw.
template <class Work>
auto gilFree(HookWaits waits, Work&& work) -> decltype(work()) {
    if (waits == HookWaits::ForTheWork) openGilFreeSection();
    PyThreadState* const state = PyEval_SaveThread();
    const auto takeBack = [state, waits] {
        // Counted before the hook's flag is looked at, so the hook sees one or the other.
        if (waits == HookWaits::ForTheReturn) openGilFreeSection();
        parkIfTooLateForPython();
        PyEval_RestoreThread(state);
        closeGilFreeSection();
    };
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        try {
            work();
        } catch (...) {
            takeBack();
            throw;
        }
        takeBack();
    } else {
        std::optional<Result> result;
        try {
            result.emplace(work());
        } catch (...) {
            takeBack();
            throw;
        }
        takeBack();
        return std::move(*result);
    }
}

// A section the exit hook lets finish: `work` may drop Python references (taking the GIL for
// it) or stop readers, and never takes long.
template <class Work>
auto withoutGil(Work&& work) -> decltype(work()) {
    return gilFree(HookWaits::ForTheWork, std::forward<Work>(work));
}

// A call that touches the bus or waits on the chip, which may take minutes on a chip that does
// not answer: the exit hook does not wait for it, and it parks if it ends after the hook.
// `work` must not touch Python.
template <class Work>
auto whileTheChipWorks(Work&& work) -> decltype(work()) {
    return gilFree(HookWaits::ForTheReturn, std::forward<Work>(work));
}

// This thread's share of ExitState's counts, which is all a child of fork() keeps of them.
thread_local int deliveriesInPythonHere = 0;
thread_local bool threadStateKeptHere = false;

struct InPython {
    InPython() {
        ++exitState().deliveriesInPython;
        ++deliveriesInPythonHere;
    }
    ~InPython() {
        --deliveriesInPythonHere;
        --exitState().deliveriesInPython;
    }
    InPython(const InPython&) = delete;
    InPython& operator=(const InPython&) = delete;
};

// Keeps a reader thread's Python thread state from one delivery to the next. Without it every
// delivery creates one and destroys it again, which costs more than the call itself (3.11 maps
// and unmaps a frame stack each time). The state is dropped, with the GIL, when the thread
// ends; the exit hook waits for that, so no thread state outlives the hook.
class KeptThreadState {
  public:
    KeptThreadState() = default;
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;
    ~KeptThreadState() {
        if (!held_) return;
        if (mayWaitForGil()) {
            py::gil_scoped_acquire gil;
            gil.dec_ref();  // the destructor's own release then drops the state
        }
        threadStateKeptHere = false;
        --exitState().threadStatesKept;
    }

    // Called with the GIL taken by `gil`, on the thread that owns this object.
    void hold(py::gil_scoped_acquire& gil) {
        if (held_) return;
        gil.inc_ref();
        held_ = true;
        threadStateKeptHere = true;
        ++exitState().threadStatesKept;
    }

  private:
    bool held_ = false;
};

// One kept state per thread, whatever it delivers.
void keepThreadState(py::gil_scoped_acquire& gil) {
    static thread_local KeptThreadState kept;
    kept.hold(gil);
}

// A Python callable shared by every copy of a reader's callback. The last copy to go drops the
// reference with the GIL held, taking it if needed; when this thread may no longer wait for the
// GIL (interpreter exit) it leaks the reference instead.
class CallableHolder {
  public:
    explicit CallableHolder(py::object callable) : callable_(std::move(callable)) {}
    ~CallableHolder() {
        if (!callable_) return;
        if (!mayWaitForGil()) {
            callable_.release();
            return;
        }
        py::gil_scoped_acquire gil;
        callable_ = py::object();
    }
    CallableHolder(const CallableHolder&) = delete;
    CallableHolder& operator=(const CallableHolder&) = delete;

    // One delivery: convert the record to a new Python object and call with it. A Python
    // exception from the callable is dropped, as is any failure to convert.
    template <class Record>
    void deliver(const Record& record) const {
        const ExitState& s = exitState();
        if (s.exiting.load() || pythonGone()) return;
        py::gil_scoped_acquire gil;
        keepThreadState(gil);
        if (s.exiting.load()) return;
        InPython counted;
        try {
            callable_(py::cast(record));
        } catch (py::error_already_set&) {
        } catch (const std::exception&) {
        }
    }

  private:
    py::object callable_;
};

template <class Record>
std::function<void(const Record&)> deliveryTo(std::shared_ptr<CallableHolder> holder) {
    return [holder = std::move(holder)](const Record& record) { holder->deliver(record); };
}

// --- Where the library's messages go -----------------------------------------------------

// Chosen for the whole module by set_log_destination: the library's own line on standard error,
// Python's logging (logger "orvane"), or nowhere.
enum class LogDestination : int { Stderr, Logging, None };
std::atomic<LogDestination> logDestination{LogDestination::Stderr};

// Messages on their way to Python's logging. A message may come from any thread, the bus lock
// held or not, so it is only queued there; the pump thread hands the queue to Python with the
// GIL and no lock of the driver, as a delivery does, and follows the exit rules: the exit hook
// stops it after the readers, and from then on messages go to standard error.
class LogPump {
  public:
    // False once the pump has stopped for good: the caller writes the line itself.
    bool post(orvane::LogLevel level, std::string_view message) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return false;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::exception&) {
                return false;
            }
        }
        if (queue_.size() >= kMaxQueued) {
            ++dropped_;  // Python has not taken any for a long while
            return true;
        }
        queue_.push_back({level, std::string(message)});
        wake_.notify_one();
        return true;
    }

    // From the exit hook, without the GIL: what is queued reaches Python, then the pump ends.
    void stop() {
        std::thread pump;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            pump = std::move(thread_);
        }
        wake_.notify_all();
        if (pump.joinable()) pump.join();
    }

    // Around fork(), from the forking thread with the GIL: the queue is never copied mid-change.
    // The pump thread holds the lock only briefly and never waits for the GIL meanwhile.
    void beforeFork() { mutex_.lock(); }
    void afterForkInParent() { mutex_.unlock(); }
    // The pump thread stayed in the parent, which logs what was queued; the next message starts
    // a pump of the child's own.
    void afterForkInChild() {
        orvane::detail::renewInChild(thread_);  // forgotten: its handle may name a new thread
        orvane::detail::renewInChild(wake_);    // the parent's pump may have been waiting on it
        queue_.clear();
        dropped_ = 0;
        mutex_.unlock();
    }

  private:
    struct Entry {
        orvane::LogLevel level;
        std::string text;
    };
    static constexpr size_t kMaxQueued = 10000;

    void run() {
        for (;;) {
            std::deque<Entry> batch;
            size_t dropped = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopped, nothing left
                batch.swap(queue_);
                dropped = std::exchange(dropped_, 0);
            }
            emit(batch, dropped);
        }
    }

    static void emit(const std::deque<Entry>& batch, size_t dropped) {
        if (!mayWaitForGil()) {
            for (const Entry& e : batch)
                orvane::detail::writeLogLine(e.level, e.text);
            return;
        }
        py::gil_scoped_acquire gil;
        keepThreadState(gil);
        try {
            const py::object logger = py::module_::import("logging").attr("getLogger")("orvane");
            if (dropped > 0) {
                logger.attr("warning")(std::to_string(dropped) +
                                       " library messages dropped: Python took none for a while");
            }
            for (const Entry& e : batch) {
                // logging's levels: DEBUG 10, INFO 20, WARNING 30, ERROR 40.
                const int level = 10 * (static_cast<int>(e.level) + 1);
                logger.attr("log")(level, e.text);
            }
        } catch (py::error_already_set&) {
        } catch (const std::exception&) {
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    size_t dropped_ = 0;
    bool stopped_ = false;
    std::thread thread_;
};

LogPump& logPump() {
    static LogPump* const pump = new LogPump;  // never destroyed: see ExitState
    return *pump;
}

// Every device's logger.
void routeLog(orvane::LogLevel level, std::string_view message) {
    switch (logDestination.load()) {
        case LogDestination::None: return;
        case LogDestination::Logging:
            if (logPump().post(level, message)) return;
            break;
        case LogDestination::Stderr: break;
    }
    orvane::detail::writeLogLine(level, message);
}

// --- The device class -------------------------------------------------------------------

// Last to run when a device is destroyed (a base, so after the driver's own teardown), just
// before pybind11 takes the GIL back: see parkIfTooLateForPython. Armed once the device is
// complete, since a constructor that throws runs it with the GIL held.
struct ParkIfTooLate {
    ~ParkIfTooLate() {
        if (armed) parkIfTooLateForPython();
    }
    bool armed = false;
};

// The driver handle as Python sees it, known to the exit hook for as long as it lives.
class Device : private ParkIfTooLate, public BNO055 {
  public:
    Device(uint8_t address, std::string_view device) : BNO055(address, device) {
        setLogger(&routeLog);
        ExitState& s = exitState();
        {
            std::lock_guard<std::mutex> lock(s.registryMutex);
            s.devices.insert(this);
        }
        armed = true;
    }
    // Runs without the GIL (release_gil_before_calling_cpp_dtor). A device the exit hook is
    // stopping stays until the hook is done with it.
    ~Device() {
        ExitState& s = exitState();
        std::unique_lock<std::mutex> lock(s.registryMutex);
        s.unpinned.wait(lock, [this] { return !pinned_; });
        s.devices.erase(this);
    }

    bool pinned_ = false;  // by the exit hook; guarded by the registry mutex
};

// A device method bound to run as whileTheChipWorks; its arguments are converted before and
// its result after, with the GIL. The arguments are copies: a record passed by reference would
// otherwise be one another Python thread can change meanwhile.
template <bool NoExcept, class R, class... Args>
auto released(R (BNO055::*method)(Args...) noexcept(NoExcept)) {
    return [method](Device& d, std::decay_t<Args>... args) -> R {
        return whileTheChipWorks([&]() -> R { return (d.*method)(args...); });
    };
}

// pybind11's deallocation of a device: it gives the GIL up, destroys the device and takes the
// GIL back. Wrapped so that the whole is a counted section.
destructor pybindDeviceDealloc = nullptr;

void deallocDevice(PyObject* self) {
    openGilFreeSection();
    pybindDeviceDealloc(self);
    closeGilFreeSection();
}

// Start and stop calls from Python, each counted as a reader call (see ExitState).
class ReaderCall {
  public:
    ReaderCall() {
        ExitState& s = exitState();
        ++s.readerCalls;
        beforeExit_ = !s.exiting.load();
        if (!beforeExit_) --s.readerCalls;
    }
    ~ReaderCall() {
        if (beforeExit_) --exitState().readerCalls;
    }
    ReaderCall(const ReaderCall&) = delete;
    ReaderCall& operator=(const ReaderCall&) = delete;

    bool beforeExit() const { return beforeExit_; }

  private:
    bool beforeExit_;
};

// A start method: refused once the interpreter is exiting. This copy of the holder goes last,
// with the GIL held, so a refused start releases the callable there.
template <class Record, class Start>
bool startReader(Device& d, py::object callback, Start start) {
    auto holder = std::make_shared<CallableHolder>(std::move(callback));
    bool started = false;
    withoutGil([&] {
        ReaderCall call;
        started = call.beforeExit() && start(d, deliveryTo<Record>(holder));
    });
    return started;
}

// A call that stops readers (a stop method, close()): without the GIL, and after the exit hook
// began, never at the same time as the hook's own stops.
template <class Stop>
void stopping(Stop stop) {
    withoutGil([&] {
        ReaderCall call;
        if (call.beforeExit()) {
            stop();
            return;
        }
        std::lock_guard<std::mutex> lock(exitState().stopping);
        stop();
    });
}

void stopReader(Device& d, void (BNO055::*stop)()) {
    stopping([&] { (d.*stop)(); });
}

void waitUntil(const std::function<bool()>& done) {
    while (!done())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Registered with atexit: runs before finalisation, while every device still exists. From the
// flag on (set with the GIL held, so every later delivery sees it once it has the GIL), no
// delivery enters Python and no reader starts. With the GIL released: deliveries already in
// Python and reader calls already begun finish; the devices alive are pinned and their readers
// stopped and joined, holding no registry lock; reader threads that were not joined here (one
// whose device was destroyed from its own callback ends on its own) drop their thread states;
// last, every GIL-free section still open takes the GIL back or parks.
void stopAllReaders() {
    ExitState& s = exitState();
    s.finalisingThread = std::this_thread::get_id();
    s.exiting.store(true);
    py::gil_scoped_release nogil;  // this thread can always take the GIL back
    waitUntil([&] { return s.deliveriesInPython.load() == 0 && s.readerCalls.load() == 0; });
    std::vector<Device*> pinned;
    {
        std::lock_guard<std::mutex> lock(s.registryMutex);
        for (Device* d : s.devices) {
            d->pinned_ = true;
            pinned.push_back(d);
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.stopping);
        for (Device* d : pinned) {
            d->stopAsyncReading();
            d->stopRawAsyncReading();
            d->stopInterruptDrivenReading();
            d->stopMotionEventReading();
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.registryMutex);
        for (Device* d : pinned)
            d->pinned_ = false;
    }
    s.unpinned.notify_all();
    logPump().stop();  // after the readers' last messages; its thread state goes with it
    waitUntil([&] { return s.threadStatesKept.load() == 0; });
    s.hookDone.store(true);
    waitUntil([&] { return s.gilFreeSections.load() == 0; });
}

// --- fork() ----------------------------------------------------------------------------------

// os.register_at_fork's hooks, all on the forking thread with the GIL held. The locks taken
// before the fork are held by others only briefly and never while waiting for the GIL.
void beforeFork() {
    exitState().registryMutex.lock();
    logPump().beforeFork();
}

void afterForkInParent() {
    logPump().afterForkInParent();
    exitState().registryMutex.unlock();
}

// The child has only this thread: the exit hook must wait for nothing but this thread's own
// deliveries, thread state and GIL-free sections (none of the others come back), and the
// locks and condition variable the exit rules use are its own.
void afterForkInChild() {
    logPump().afterForkInChild();
    ExitState& s = exitState();
    s.deliveriesInPython = deliveriesInPythonHere;
    s.threadStatesKept = threadStateKeptHere ? 1 : 0;
    s.readerCalls = 0;  // only ever counted without the GIL, so never on this thread now
    s.gilFreeSections = gilFreeSectionsHere;
    orvane::detail::renewInChild(s.stopping);
    orvane::detail::renewInChild(s.unpinned);
    s.registryMutex.unlock();
}

// --- Streams ---------------------------------------------------------------------------------

// A pull-style stream as Python sees it: the driver's stream of all-data or raw samples. The
// reader thread only queues into it and never takes the GIL; the consumer converts each sample
// as it takes it, and gives the GIL up (a counted section) whenever it waits.
class StreamObject : private ParkIfTooLate {
  public:
    StreamObject() { armed = true; }

    std::unique_ptr<orvane::Stream<orvane::AllDataSample>> all;
    std::unique_ptr<orvane::Stream<orvane::RawSample>> raw;

    // Calls `f` with the driver's stream, whichever kind it is.
    template <class F>
    decltype(auto) visit(F&& f) {
        if (all) return f(*all);
        return f(*raw);
    }

    // "t" of the NumPy columns counts from the first sample taken from this stream, whichever
    // way it was taken.
    template <class Sample>
    void noteTaken(const Sample& s) {
        if (!haveFirst_) {
            first_ns_ = s.timestamp_ns;
            haveFirst_ = true;
        }
    }
    int64_t first_ns() const { return first_ns_; }

    // How long a sample may wait in the queue before the consumer wakes for it (BNO055.stream's
    // max_latency); zero wakes for each sample.
    std::chrono::nanoseconds maxLatency{0};

  private:
    int64_t first_ns_ = 0;
    bool haveFirst_ = false;
};

// How long one GIL-free wait lasts at most: signals (Ctrl-C) are looked at between waits.
constexpr std::chrono::milliseconds kWaitSlice{100};

// A time-out in seconds as Python gives it: None (or infinity) waits without end, zero or less
// (or NaN) not at all.
struct Deadline {
    explicit Deadline(std::optional<double> seconds) {
        if (!seconds || (std::isinf(*seconds) && *seconds > 0)) return;
        bounded = true;
        const double s = *seconds > 0 ? std::min(*seconds, 1e9) : 0.0;
        at = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
    }
    // The next wait: up to a slice, never past the deadline; zero once it passed.
    std::chrono::nanoseconds slice() const {
        if (!bounded) return kWaitSlice;
        const auto left = at - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
        return std::min<std::chrono::nanoseconds>(left, kWaitSlice);
    }
    bool bounded = false;
    std::chrono::steady_clock::time_point at;
};

void raiseOnSignal() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Waits up to `wait` for the stream's descriptor to become readable. Waiting on the
// descriptor rather than in pop() spares the reader a wake-up call per sample: it signals the
// descriptor anyway, and a condition variable nobody waits on costs it nothing.
void waitReadable(int fd, std::chrono::nanoseconds wait) {
    pollfd p{fd, POLLIN, 0};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
    (void)::ppoll(&p, 1, &ts, nullptr);
}

// Waits, without the GIL, up to `wait` for samples: with a latency allowed, it first sleeps
// that long (up to `wait`) so that the samples of that span are taken with one wake-up instead
// of one each; when none came meanwhile it waits on the descriptor for the rest.
template <class Sample>
void awaitSamples(orvane::Stream<Sample>& s, std::chrono::nanoseconds wait,
                  std::chrono::nanoseconds latency) {
    if (latency.count() > 0 && !s.ended()) {
        const auto nap = std::min(latency, wait);
        std::this_thread::sleep_for(nap);
        wait -= nap;
    }
    waitReadable(s.fd(), wait);  // with nothing left of `wait`, only looks
}

// The one waiting loop of the stream methods: in GIL-free slices, waits for samples and calls
// `take` (still without the GIL), until `take` says it has what it wanted, the stream has ended
// (after a last take, so that samples queued before the end are not lost) or `deadline` passes.
// Ctrl-C is looked at between slices.
template <class Sample, class Take>
void takeWhileWaiting(orvane::Stream<Sample>& s, const Deadline& deadline,
                      std::chrono::nanoseconds latency, Take take) {
    for (;;) {
        const auto wait = deadline.slice();
        if (wait.count() == 0) return;
        bool done = false;
        withoutGil([&] {
            awaitSamples(s, wait, latency);
            const bool ended = s.ended();  // before taking: the last samples come before the end
            done = take() || ended;
        });
        if (done) return;
        raiseOnSignal();
    }
}

// The next sample, or nothing on time-out or at the end: first without giving the GIL up (the
// reader only ever holds the queue lock to move one record), then waiting.
template <class Sample>
std::optional<Sample> popSample(orvane::Stream<Sample>& s, const Deadline& deadline,
                                std::chrono::nanoseconds latency) {
    std::optional<Sample> got = s.pop(std::chrono::nanoseconds::zero());
    if (got) return got;
    takeWhileWaiting(s, deadline, latency, [&] {
        got = s.pop(std::chrono::nanoseconds::zero());
        return got.has_value();
    });
    return got;
}

py::object popObject(StreamObject& so, std::optional<double> timeout) {
    const Deadline deadline(timeout);
    return so.visit([&](auto& s) -> py::object {
        auto got = popSample(s, deadline, so.maxLatency);
        if (!got) return py::none();
        so.noteTaken(*got);
        return py::cast(std::move(*got));
    });
}

// NumPy is optional: the module works without it, only the array methods need it. Checked
// before any sample is taken, so a missing NumPy loses none.
void requireNumpy() {
    try {
        py::module_::import("numpy");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        PyErr_SetString(PyExc_ImportError,
                        "this method needs NumPy: install numpy (pip install numpy)");
        throw py::error_already_set();
    }
}

// Up to `n` samples, waiting as `deadline` allows; fewer when it passes or the stream ends.
template <class Sample>
std::vector<Sample> takeSamples(orvane::Stream<Sample>& s, size_t n, const Deadline& deadline,
                                std::chrono::nanoseconds latency) {
    std::vector<Sample> out;
    out.reserve(std::min<size_t>(n, 1 << 16));  // grows past that only if samples come
    s.popAvailable(out, n);
    if (out.size() < n) {
        takeWhileWaiting(s, deadline, latency, [&] {
            s.popAvailable(out, n - out.size());
            return out.size() >= n;
        });
    }
    return out;
}

// Columns of NumPy arrays, filled straight from the samples: no Python object per sample.
template <class T>
py::array_t<T> column(size_t rows, size_t width) {
    if (width == 1) return py::array_t<T>(static_cast<py::ssize_t>(rows));
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
}

void put(float* row, const orvane::Vector3& v) {
    row[0] = v.x;
    row[1] = v.y;
    row[2] = v.z;
}

void put(float* row, const orvane::Quaternion& q) {
    row[0] = q.w;
    row[1] = q.x;
    row[2] = q.y;
    row[3] = q.z;
}

template <class Sample>
py::dict toColumns(const std::vector<Sample>& samples, int64_t first_ns) {
    const size_t n = samples.size();
    auto t = column<double>(n, 1);
    auto stamp = column<int64_t>(n, 1);
    auto sequence = column<uint64_t>(n, 1);
    auto missed = column<uint32_t>(n, 1);
    auto accel = column<float>(n, 3), mag = column<float>(n, 3), gyro = column<float>(n, 3);
    double* tp = t.mutable_data();
    int64_t* sp = stamp.mutable_data();
    uint64_t* qp = sequence.mutable_data();
    uint32_t* mp = missed.mutable_data();
    float *ap = accel.mutable_data(), *mgp = mag.mutable_data(), *gp = gyro.mutable_data();
    for (size_t i = 0; i < n; ++i) {
        const Sample& s = samples[i];
        tp[i] = static_cast<double>(s.timestamp_ns - first_ns) * 1e-9;
        sp[i] = s.timestamp_ns;
        qp[i] = s.sequence;
        mp[i] = s.missed;
        put(ap + 3 * i, s.data.accel);
        put(mgp + 3 * i, s.data.mag);
        put(gp + 3 * i, s.data.gyro);
    }
    py::dict out;
    out["t"] = t;
    out["timestamp_ns"] = stamp;
    out["sequence"] = sequence;
    out["missed"] = missed;
    out["accel"] = accel;
    out["mag"] = mag;
    out["gyro"] = gyro;
    if constexpr (std::is_same_v<Sample, orvane::AllDataSample>) {
        auto quat = column<float>(n, 4), euler = column<float>(n, 3);
        auto linear = column<float>(n, 3), gravity = column<float>(n, 3);
        auto temp = column<int8_t>(n, 1);
        float *qu = quat.mutable_data(), *eu = euler.mutable_data();
        float *li = linear.mutable_data(), *gr = gravity.mutable_data();
        int8_t* te = temp.mutable_data();
        for (size_t i = 0; i < n; ++i) {
            const auto& d = samples[i].data;
            put(qu + 4 * i, d.quat);
            put(eu + 3 * i, d.euler);
            put(li + 3 * i, d.linear_accel);
            put(gr + 3 * i, d.gravity);
            te[i] = d.temp;
        }
        out["quat"] = quat;
        out["euler"] = euler;
        out["linear_accel"] = linear;
        out["gravity"] = gravity;
        out["temp"] = temp;
    }
    return out;
}

py::dict readNumpy(StreamObject& so, size_t n, std::optional<double> timeout) {
    requireNumpy();
    const Deadline deadline(timeout);
    return so.visit([&](auto& s) {
        auto samples = takeSamples(s, n, deadline, so.maxLatency);
        if (!samples.empty()) so.noteTaken(samples.front());
        return toColumns(samples, so.first_ns());
    });
}

enum class StreamKind { All, Raw };

StreamKind streamKind(const std::string& kind) {
    if (kind == "all") return StreamKind::All;
    if (kind == "raw") return StreamKind::Raw;
    throw py::value_error("kind must be 'all' or 'raw', not '" + kind + "'");
}

// Starts the kind's reader feeding a new stream; refused, like a reader start, once the
// interpreter is exiting. RuntimeError when that reader already runs.
std::unique_ptr<StreamObject> openStream(Device& d, double rate, StreamKind kind, size_t capacity,
                                         double maxLatency = 0.0) {
    auto so = std::make_unique<StreamObject>();
    // NaN or less than nothing: no latency; at most the time-out slice, so that Ctrl-C and the
    // stream's end are still seen within it.
    if (maxLatency > 0)
        so->maxLatency = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(std::min(maxLatency, 0.1)));
    withoutGil([&] {
        ReaderCall call;
        if (!call.beforeExit()) return;
        if (kind == StreamKind::All) {
            so->all = d.openStream(rate, capacity);
        } else {
            so->raw = d.openRawStream(rate, capacity);
        }
    });
    if (so->all || so->raw) return so;
    if (exitState().exiting.load())
        throw std::runtime_error("the interpreter is exiting: no reader starts");
    throw std::runtime_error(kind == StreamKind::All ? "the async reader already runs"
                                                     : "the raw async reader already runs");
}

void closeStream(StreamObject& so) {
    stopping([&] { so.visit([](auto& s) { s.close(); }); });
}

// How often a recording drains its queue, instead of waking for each sample.
constexpr std::chrono::milliseconds kRecordDrainPeriod{20};

// A recording of `seconds` at `rate`: the queue holds a second or more, and the consumer
// drains it every kRecordDrainPeriod.
py::dict record(Device& d, double seconds, double rate, StreamKind kind) {
    requireNumpy();
    const double hz = std::isfinite(rate) && rate > 0 ? std::min(rate, 1e5) : 1e5;
    const size_t capacity = std::max<size_t>(1024, static_cast<size_t>(hz));
    const double span = seconds > 0 ? std::min(seconds, 3600.0) : 0.0;  // NaN: nothing
    auto so = openStream(d, rate, kind, capacity);
    const Deadline deadline(seconds > 0 ? seconds : 0.0);
    return so->visit([&](auto& s) {
        using Sample = typename decltype(s.pop(std::chrono::nanoseconds::zero()))::value_type;
        std::vector<Sample> samples;
        samples.reserve(static_cast<size_t>(hz * span) + 16);
        takeWhileWaiting(s, deadline, kRecordDrainPeriod, [&] {
            s.popAvailable(samples);
            return false;  // until the deadline or the end
        });
        withoutGil([&] {
            s.close();
            s.popAvailable(samples);
        });
        if (!samples.empty()) so->noteTaken(samples.front());
        return toColumns(samples, so->first_ns());
    });
}

// The asynchronous iterator's step, in Python: wait on the stream's descriptor in the running
// loop (no thread per stream), then take the sample without waiting. A loop keeps one reader
// callback per descriptor, so the tasks of one loop waiting on one stream queue up behind a
// single callback, which wakes the one that has waited longest and is not called again until
// that one has run: the samples go round the waiters, and an ended stream, which stays
// readable, wakes them all in turn.
constexpr const char* kAsyncNext = R"(
import asyncio
import collections

_waiters = {}  # (loop, descriptor) -> _Waiters


class _Waiters:
    def __init__(self, loop, fd):
        self.loop, self.fd = loop, fd
        self.queue = collections.deque()  # futures, longest waiting first
        self.woken = None  # woken and not yet run: the descriptor is not watched meanwhile
        self.watching = False

    def settle(self):
        watch = bool(self.queue) and self.woken is None
        if watch and not self.watching:
            self.loop.add_reader(self.fd, self.wake)
        elif self.watching and not watch:
            self.loop.remove_reader(self.fd)
        self.watching = watch
        key = (self.loop, self.fd)
        if not self.queue and self.woken is None and _waiters.get(key) is self:
            del _waiters[key]

    def wake(self):
        while self.queue:
            ready = self.queue.popleft()
            if not ready.done():  # not cancelled
                ready.set_result(None)
                self.woken = ready
                break
        self.settle()


async def _readable(stream):
    loop = asyncio.get_running_loop()
    fd = stream.fileno()
    waiters = _waiters.get((loop, fd))
    if waiters is None:
        waiters = _waiters[(loop, fd)] = _Waiters(loop, fd)
    ready = loop.create_future()
    waiters.queue.append(ready)
    waiters.settle()
    try:
        await ready
    finally:
        if waiters.woken is ready:
            waiters.woken = None
        elif ready in waiters.queue:
            waiters.queue.remove(ready)
        waiters.settle()


async def anext_sample(stream):
    napped = stream.max_latency <= 0
    while True:
        sample = stream.pop(0)
        if sample is not None:
            return sample
        if stream.ended:
            sample = stream.pop(0)
            if sample is None:
                raise StopAsyncIteration
            return sample
        if not napped:
            napped = True
            await asyncio.sleep(stream.max_latency)
            continue
        await _readable(stream)
)";

// pybind11's deallocation of a stream, made a counted GIL-free section as for a device: the
// stream's destruction closes it, which waits for its reader.
destructor pybindStreamDealloc = nullptr;

void deallocStream(PyObject* self) {
    openGilFreeSection();
    pybindStreamDealloc(self);
    closeGilFreeSection();
}

// The sensor offsets as Python passes them: whatever pybind11 converts to a 22-byte array (a
// sequence of 22 ints 0 to 255), and `bytes`, which it refuses as string-like.
struct SensorOffsets {
    std::array<uint8_t, 22> bytes{};
};

// A sample type of the streams: its data, when it was read and what was lost before it.
template <class Sample>
void bindSample(py::module_& m, const char* name, const char* doc) {
    py::class_<Sample>(m, name, doc)
        .def_readonly("data", &Sample::data)
        .def_readonly("timestamp_ns", &Sample::timestamp_ns,
                      "When the read's bus transaction completed, in ns of CLOCK_MONOTONIC "
                      "(time.monotonic_ns()).")
        .def_readonly("sequence", &Sample::sequence,
                      "0 for the stream's first sample, then one more per sample queued (dropped "
                      "ones included).")
        .def_readonly("missed", &Sample::missed,
                      "Reader cycles lost since the previous sample: overruns, failed or skipped "
                      "reads, and samples a full queue dropped.")
        .def("__repr__", [name = std::string(name)](const Sample& s) {
            return "<" + name + " timestamp_ns=" + std::to_string(s.timestamp_ns) +
                   " sequence=" + std::to_string(s.sequence) +
                   " missed=" + std::to_string(s.missed) + ">";
        });
}

// --- Printed forms ---------------------------------------------------------------------

std::string f(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
    return text;
}

std::string triple(const orvane::Vector3& v) {
    return "(" + f(v.x) + "," + f(v.y) + "," + f(v.z) + ")";
}

// --- Motion events ------------------------------------------------------------------------

// The axes a source watches, as Python gives them: letters of "xyz", each at most once.
std::string axesText(const orvane::AxisSelection& a) {
    std::string text;
    if (a.x) text += 'x';
    if (a.y) text += 'y';
    if (a.z) text += 'z';
    return text;
}

orvane::AxisSelection axesFrom(const std::string& text) {
    orvane::AxisSelection a{false, false, false};
    for (char c : text) {
        bool* axis = c == 'x' ? &a.x : c == 'y' ? &a.y : c == 'z' ? &a.z : nullptr;
        if (!axis || *axis) {
            throw py::value_error("axes must be letters of 'xyz', each at most once, not '" + text +
                                  "'");
        }
        *axis = true;
    }
    return a;
}

// The sources of a set, in the order of their bits.
std::vector<orvane::MotionSource> sourceList(orvane::MotionSources sources) {
    std::vector<orvane::MotionSource> out;
    for (const auto& s : orvane::detail::kMotionSourceNames)
        if (sources.contains(s.source)) out.push_back(s.source);
    return out;
}

std::string upper(const char* name) {
    std::string text(name);
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// What every source record has: the enable and pin flags and the axes.
template <class Config>
void bindSourceFlags(py::class_<Config>& c) {
    c.def_readwrite("enabled", &Config::enabled,
                    "The chip watches for it and records it in INT_STA (INT_EN).")
        .def_readwrite("drives_pin", &Config::drivesPin,
                       "It raises the INT pin, which stays high until released (INT_MSK).")
        .def_property(
            "axes", [](const Config& x) { return axesText(x.axes); },
            [](Config& x, const std::string& text) { x.axes = axesFrom(text); },
            "The axes watched: letters of 'xyz' such as 'xyz' or 'xz' (ValueError otherwise).");
}

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<SensorOffsets> {
    using ArrayCaster = make_caster<std::array<uint8_t, 22>>;
    PYBIND11_TYPE_CASTER(SensorOffsets, ArrayCaster::name);

    bool load(handle src, bool convert) {
        if (PyBytes_Check(src.ptr())) {
            if (PyBytes_GET_SIZE(src.ptr()) != static_cast<Py_ssize_t>(value.bytes.size()))
                return false;
            std::memcpy(value.bytes.data(), PyBytes_AS_STRING(src.ptr()), value.bytes.size());
            return true;
        }
        ArrayCaster array;
        if (!array.load(src, convert)) return false;
        value.bytes = cast_op<std::array<uint8_t, 22>&&>(std::move(array));
        return true;
    }
};

}  // namespace pybind11::detail

PYBIND11_MODULE(orvane, m) {
    m.doc() = "Python bindings for orvane-linux C++ library";

    // The members in code order, from the one table of mode names; stubtest checks the type
    // stub (orvane-stubs) against the module this builds.
    py::enum_<orvane::OpMode> opMode(m, "OpMode");
    for (uint8_t code = 0; const char* name = orvane::modeName(orvane::OpMode{code}); ++code)
        opMode.value(name, orvane::OpMode{code});
    opMode.export_values();

    py::enum_<orvane::AxisMapConfig>(m, "AxisMapConfig")
        .value("P0", orvane::AxisMapConfig::P0)
        .value("P1", orvane::AxisMapConfig::P1)
        .value("P2", orvane::AxisMapConfig::P2)
        .value("P3", orvane::AxisMapConfig::P3)
        .value("P4", orvane::AxisMapConfig::P4)
        .value("P5", orvane::AxisMapConfig::P5)
        .value("P6", orvane::AxisMapConfig::P6)
        .value("P7", orvane::AxisMapConfig::P7)
        .export_values();

    py::enum_<orvane::AxisMapSign>(m, "AxisMapSign")
        .value("P0", orvane::AxisMapSign::P0)
        .value("P1", orvane::AxisMapSign::P1)
        .value("P2", orvane::AxisMapSign::P2)
        .value("P3", orvane::AxisMapSign::P3)
        .value("P4", orvane::AxisMapSign::P4)
        .value("P5", orvane::AxisMapSign::P5)
        .value("P6", orvane::AxisMapSign::P6)
        .value("P7", orvane::AxisMapSign::P7)
        .export_values();

    py::class_<orvane::Vector3>(m, "Vector3")
        .def(py::init([](float x, float y, float z) {
                 return orvane::Vector3{x, y, z};
             }),
             py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f)
        .def_readwrite("x", &orvane::Vector3::x)
        .def_readwrite("y", &orvane::Vector3::y)
        .def_readwrite("z", &orvane::Vector3::z)
        .def("__repr__", [](const orvane::Vector3& v) {
            return "<Vector3 x=" + f(v.x) + " y=" + f(v.y) + " z=" + f(v.z) + ">";
        });

    py::class_<orvane::Quaternion>(m, "Quaternion")
        .def(py::init([](float w, float x, float y, float z) {
                 return orvane::Quaternion{w, x, y, z};
             }),
             py::arg("w") = 1.0f, py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f)
        .def_readwrite("w", &orvane::Quaternion::w)
        .def_readwrite("x", &orvane::Quaternion::x)
        .def_readwrite("y", &orvane::Quaternion::y)
        .def_readwrite("z", &orvane::Quaternion::z)
        .def("__repr__", [](const orvane::Quaternion& q) {
            return "<Quaternion w=" + f(q.w) + " x=" + f(q.x) + " y=" + f(q.y) + " z=" + f(q.z) +
                   ">";
        });

    py::class_<orvane::CalibrationStatus>(m, "CalibrationStatus")
        .def_readwrite("sys", &orvane::CalibrationStatus::sys)
        .def_readwrite("gyro", &orvane::CalibrationStatus::gyro)
        .def_readwrite("accel", &orvane::CalibrationStatus::accel)
        .def_readwrite("mag", &orvane::CalibrationStatus::mag)
        .def("is_fully_calibrated", &orvane::CalibrationStatus::isFullyCalibrated)
        .def("__repr__", [](const orvane::CalibrationStatus& s) {
            return "<CalibrationStatus sys=" + std::to_string(s.sys) +
                   " gyro=" + std::to_string(s.gyro) + " accel=" + std::to_string(s.accel) +
                   " mag=" + std::to_string(s.mag) + ">";
        });

    py::class_<orvane::Diagnostics>(m, "Diagnostics")
        .def_readwrite("write_failures", &orvane::Diagnostics::write_failures)
        .def_readwrite("read_failures", &orvane::Diagnostics::read_failures)
        .def_readwrite("reconnect_attempts", &orvane::Diagnostics::reconnect_attempts)
        .def_readwrite("inconsistent_frames", &orvane::Diagnostics::inconsistent_frames)
        .def_readwrite("overruns_retried", &orvane::Diagnostics::overruns_retried)
        .def_readwrite("configurations_restored", &orvane::Diagnostics::configurations_restored)
        .def("__repr__", [](const orvane::Diagnostics& d) {
            return "<Diagnostics write_failures=" + std::to_string(d.write_failures) +
                   " read_failures=" + std::to_string(d.read_failures) +
                   " reconnect_attempts=" + std::to_string(d.reconnect_attempts) +
                   " inconsistent_frames=" + std::to_string(d.inconsistent_frames) +
                   " overruns_retried=" + std::to_string(d.overruns_retried) +
                   " configurations_restored=" + std::to_string(d.configurations_restored) + ">";
        });

    py::class_<BNO055::RawSensorData>(m, "RawSensorData")
        .def_readwrite("accel", &BNO055::RawSensorData::accel)
        .def_readwrite("mag", &BNO055::RawSensorData::mag)
        .def_readwrite("gyro", &BNO055::RawSensorData::gyro)
        .def("__repr__", [](const BNO055::RawSensorData& r) {
            return "<RawSensorData accel=" + triple(r.accel) + " mag=" + triple(r.mag) +
                   " gyro=" + triple(r.gyro) + ">";
        });

    py::class_<BNO055::AllData>(m, "AllData")
        .def(py::init<>())
        .def_readwrite("accel", &BNO055::AllData::accel)
        .def_readwrite("mag", &BNO055::AllData::mag)
        .def_readwrite("gyro", &BNO055::AllData::gyro)
        .def_readwrite("euler", &BNO055::AllData::euler)
        .def_readwrite("linear_accel", &BNO055::AllData::linear_accel)
        .def_readwrite("gravity", &BNO055::AllData::gravity)
        .def_readwrite("quat", &BNO055::AllData::quat)
        .def_readwrite("temp", &BNO055::AllData::temp)
        .def("__repr__", [](const BNO055::AllData& d) {
            return "<AllData accel=" + triple(d.accel) + " mag=" + triple(d.mag) +
                   " gyro=" + triple(d.gyro) + " euler=" + triple(d.euler) +
                   " linear_accel=" + triple(d.linear_accel) + " gravity=" + triple(d.gravity) +
                   " quat=(" + f(d.quat.w) + "," + f(d.quat.x) + "," + f(d.quat.y) + "," +
                   f(d.quat.z) + ") temp=" + std::to_string(d.temp) + ">";
        });

    // Motion events: the chip's interrupt engine. The member names come from the one table of
    // source names, upper-cased.
    py::enum_<orvane::MotionSource> motionSource(m, "MotionSource");
    for (const auto& s : orvane::detail::kMotionSourceNames)
        motionSource.value(upper(s.name).c_str(), s.source);
    motionSource.export_values();

    using orvane::AnyMotionConfig;
    using orvane::GyroAnyMotionConfig;
    using orvane::GyroHighRateConfig;
    using orvane::HighGConfig;
    using orvane::NoMotionConfig;
    py::class_<AnyMotionConfig> anyMotion(
        m, "AnyMotionConfig",
        "Accelerometer any-motion: the slope between samples 1/(2*bandwidth) apart above "
        "`threshold` on a watched axis for `samples` consecutive slope points.");
    anyMotion
        .def(py::init([](bool enabled, bool drivesPin, float threshold, int samples,
                         const std::string& axes) {
                 return AnyMotionConfig{enabled, drivesPin, threshold, samples, axesFrom(axes)};
             }),
             py::kw_only(), py::arg("enabled") = false, py::arg("drives_pin") = false,
             py::arg("threshold") = 0.0f, py::arg("samples") = 1, py::arg("axes") = "xyz")
        .def_readwrite("threshold", &AnyMotionConfig::threshold,
                       "m/s², in steps of range*1000/512 mg (0 to 19.54 at 4 g).")
        .def_readwrite("samples", &AnyMotionConfig::samples, "1 to 4.");
    bindSourceFlags(anyMotion);

    py::class_<NoMotionConfig> noMotion(
        m, "NoMotionConfig",
        "Accelerometer no-motion (every watched axis below `threshold` for `duration`) or, with "
        "`slow_motion`, slow-motion (the slope above `threshold` for `samples` slope points). "
        "Shares its axes with any-motion on the chip.");
    noMotion
        .def(py::init([](bool enabled, bool drivesPin, bool slowMotion, float threshold,
                         float duration, int samples, const std::string& axes) {
                 return NoMotionConfig{enabled,  drivesPin, slowMotion,    threshold,
                                       duration, samples,   axesFrom(axes)};
             }),
             py::kw_only(), py::arg("enabled") = false, py::arg("drives_pin") = false,
             py::arg("slow_motion") = false, py::arg("threshold") = 0.0f,
             py::arg("duration") = 5.0f, py::arg("samples") = 1, py::arg("axes") = "xyz")
        .def_readwrite("slow_motion", &NoMotionConfig::slowMotion,
                       "False: no-motion; True: slow-motion.")
        .def_readwrite("threshold", &NoMotionConfig::threshold, "m/s², as for any-motion.")
        .def_readwrite("duration", &NoMotionConfig::duration,
                       "No-motion only: seconds, 1 to 16, 20 to 80 (step 4), 88 to 336 (step 8).")
        .def_readwrite("samples", &NoMotionConfig::samples, "Slow-motion only: 1 to 4.");
    bindSourceFlags(noMotion);

    py::class_<HighGConfig> highG(
        m, "HighGConfig",
        "Accelerometer high-g: the acceleration on a watched axis above `threshold` for "
        "`duration`.");
    highG
        .def(py::init([](bool enabled, bool drivesPin, float threshold, float duration,
                         const std::string& axes) {
                 return HighGConfig{enabled, drivesPin, threshold, duration, axesFrom(axes)};
             }),
             py::kw_only(), py::arg("enabled") = false, py::arg("drives_pin") = false,
             py::arg("threshold") = 0.0f, py::arg("duration") = 32.0f, py::arg("axes") = "xyz")
        .def_readwrite("threshold", &HighGConfig::threshold,
                       "m/s², in steps of range*2000/512 mg (0 to 39.07 at 4 g).")
        .def_readwrite("duration", &HighGConfig::duration, "ms, 2 to 512 in steps of 2.");
    bindSourceFlags(highG);

    py::class_<GyroAnyMotionConfig> gyroAnyMotion(
        m, "GyroAnyMotionConfig",
        "Gyroscope any-motion: the slope of the angular rate above `threshold` on a watched axis "
        "for `samples` slope points; it stays set for `awake_samples` samples.");
    gyroAnyMotion
        .def(py::init([](bool enabled, bool drivesPin, float threshold, int samples,
                         int awakeSamples, bool filtered, const std::string& axes) {
                 return GyroAnyMotionConfig{enabled,      drivesPin, threshold,     samples,
                                            awakeSamples, filtered,  axesFrom(axes)};
             }),
             py::kw_only(), py::arg("enabled") = false, py::arg("drives_pin") = false,
             py::arg("threshold") = 0.0f, py::arg("samples") = 4, py::arg("awake_samples") = 8,
             py::arg("filtered") = true, py::arg("axes") = "xyz")
        .def_readwrite("threshold", &GyroAnyMotionConfig::threshold,
                       "rad/s, in steps of range/2000 deg/s (0 to 2.217 at 2000 deg/s).")
        .def_readwrite("samples", &GyroAnyMotionConfig::samples, "4, 8, 12 or 16.")
        .def_readwrite("awake_samples", &GyroAnyMotionConfig::awakeSamples, "8, 16, 32 or 64.")
        .def_readwrite("filtered", &GyroAnyMotionConfig::filtered, "False: the unfiltered rate.");
    bindSourceFlags(gyroAnyMotion);

    py::class_<GyroHighRateConfig> gyroHighRate(
        m, "GyroHighRateConfig",
        "Gyroscope high-rate: |rate| on a watched axis above `threshold` for `duration`, "
        "cleared below threshold - hysteresis; the same settings on every watched axis.");
    gyroHighRate
        .def(py::init([](bool enabled, bool drivesPin, float threshold, float hysteresis,
                         float duration, bool filtered, const std::string& axes) {
                 return GyroHighRateConfig{enabled,  drivesPin, threshold,     hysteresis,
                                           duration, filtered,  axesFrom(axes)};
             }),
             py::kw_only(), py::arg("enabled") = false, py::arg("drives_pin") = false,
             py::arg("threshold") = 0.0f, py::arg("hysteresis") = 0.0f, py::arg("duration") = 65.0f,
             py::arg("filtered") = true, py::arg("axes") = "xyz")
        .def_readwrite("threshold", &GyroHighRateConfig::threshold,
                       "rad/s, (62.26 + 62.5*k)*range/2000 deg/s for k = 0 to 31 (1.087 to 34.9 "
                       "at 2000 deg/s).")
        .def_readwrite("hysteresis", &GyroHighRateConfig::hysteresis,
                       "rad/s, (62.26 + 62.5*h)*range/2000 deg/s for h = 0 to 3.")
        .def_readwrite("duration", &GyroHighRateConfig::duration, "ms, 2.5 to 640 in steps of 2.5.")
        .def_readwrite("filtered", &GyroHighRateConfig::filtered, "False: the unfiltered rate.");
    bindSourceFlags(gyroHighRate);

    py::class_<orvane::InterruptConfig>(
        m, "InterruptConfig",
        "Every motion source of the chip. Thresholds convert with the sensor range in force (4 g "
        "and 2000 deg/s assumed in the fusion modes). A source that is neither enabled nor drives "
        "the pin is off: its values become the nearest settings instead of being refused.")
        .def(py::init([](const AnyMotionConfig& anyMotion, const NoMotionConfig& noMotion,
                         const HighGConfig& highG, const GyroAnyMotionConfig& gyroAnyMotion,
                         const GyroHighRateConfig& gyroHighRate) {
                 return orvane::InterruptConfig{anyMotion, noMotion, highG, gyroAnyMotion,
                                                gyroHighRate};
             }),
             py::kw_only(), py::arg("any_motion") = AnyMotionConfig{},
             py::arg("no_motion") = NoMotionConfig{}, py::arg("high_g") = HighGConfig{},
             py::arg("gyro_any_motion") = GyroAnyMotionConfig{},
             py::arg("gyro_high_rate") = GyroHighRateConfig{})
        .def_readwrite("any_motion", &orvane::InterruptConfig::anyMotion)
        .def_readwrite("no_motion", &orvane::InterruptConfig::noMotion)
        .def_readwrite("high_g", &orvane::InterruptConfig::highG)
        .def_readwrite("gyro_any_motion", &orvane::InterruptConfig::gyroAnyMotion)
        .def_readwrite("gyro_high_rate", &orvane::InterruptConfig::gyroHighRate);

    py::class_<orvane::MotionEvent>(m, "MotionEvent", "What INT_STA reported once.")
        .def_property_readonly(
            "sources", [](const orvane::MotionEvent& e) { return sourceList(e.sources); },
            "The sources that fired (never empty).")
        .def_readonly("timestamp_ns", &orvane::MotionEvent::timestamp_ns,
                      "When INT_STA was read, in ns of CLOCK_MONOTONIC (time.monotonic_ns()).")
        .def("__repr__", [](const orvane::MotionEvent& e) {
            std::string text = "<MotionEvent sources=[";
            for (orvane::MotionSource s : sourceList(e.sources)) {
                if (text.back() != '[') text += ", ";
                text += orvane::motionSourceName(s);
            }
            return text + "] timestamp_ns=" + std::to_string(e.timestamp_ns) + ">";
        });

    // Samples with time, as the streams deliver them.
    bindSample<orvane::AllDataSample>(m, "AllDataSample",
                                      "An AllData with the time it was read (from a stream).");
    bindSample<orvane::RawSample>(m, "RawSample",
                                  "A RawSensorData with the time it was read (from a stream).");

    py::dict asyncHelpers;
    py::exec(kAsyncNext, asyncHelpers);
    const py::object anextSample = asyncHelpers["anext_sample"];

    py::class_<StreamObject> stream(
        m, "Stream", py::release_gil_before_calling_cpp_dtor(),
        "Samples pulled from a device's reader (BNO055.stream). When the queue is full the oldest "
        "sample is dropped and counted in the next sample's `missed`. Iterating ends when the "
        "stream ends: closed, the reader stopped or the device closed or destroyed. Several "
        "consumers (threads, or tasks of one or more event loops) may take from one stream: "
        "each sample goes to one of them, and its end reaches all of them.");
    stream
        .def("pop", &popObject, py::arg("timeout") = py::none(),
             "The next sample, waiting up to `timeout` seconds (None: until one comes or the "
             "stream ends; 0: no wait), with the GIL released. None on time-out or at the end.")
        .def(
            "__iter__", [](py::object self) { return self; },
            "The stream itself: `for sample in stream` waits for each sample.")
        .def(
            "__next__",
            [](StreamObject& so) {
                py::object got = popObject(so, std::nullopt);
                if (got.is_none()) throw py::stop_iteration();
                return got;
            },
            "The next sample; StopIteration once the stream has ended and is empty.")
        .def(
            "__aiter__", [](py::object self) { return self; },
            "The stream itself: `async for sample in stream` waits on fileno() in the running "
            "loop.")
        .def(
            "__anext__", [anextSample](py::object self) { return anextSample(self); },
            "An awaitable of the next sample (StopAsyncIteration at the end). Tasks of one loop "
            "waiting on the same stream take turns.")
        .def(
            "__enter__", [](py::object self) { return self; },
            "The stream itself: leaving the block closes it.")
        .def(
            "__exit__",
            [](StreamObject& so, const py::args&) {
                closeStream(so);
                return false;
            },
            "close(); an exception in the block is not suppressed.")
        .def("close", &closeStream,
             "Stop the reader feeding the stream; samples already queued can still be taken. "
             "Idempotent.")
        .def(
            "fileno", [](StreamObject& so) { return so.visit([](auto& s) { return s.fd(); }); },
            "A descriptor readable exactly while samples wait or the stream has ended, for "
            "select, poll and asyncio. Owned by the stream: only wait on it.")
        .def_property_readonly(
            "ended", [](StreamObject& so) { return so.visit([](auto& s) { return s.ended(); }); },
            "True once the reader no longer feeds the stream.")
        .def_property_readonly(
            "dropped",
            [](StreamObject& so) { return so.visit([](auto& s) { return s.dropped(); }); },
            "Samples dropped by a full queue since the stream opened.")
        .def_property_readonly(
            "kind", [](StreamObject& so) { return so.all ? "all" : "raw"; },
            "'all' (AllDataSample) or 'raw' (RawSample).")
        .def_property_readonly(
            "max_latency",
            [](const StreamObject& so) {
                return std::chrono::duration<double>(so.maxLatency).count();
            },
            "Seconds a sample may wait before the consumer wakes for it (0: no wait).")
        .def("read_numpy", &readNumpy, py::arg("n"), py::arg("timeout") = py::none(),
             "Up to `n` samples as a dict of NumPy arrays, one row per sample (fewer when "
             "`timeout` seconds pass or the stream ends): 't' (float64, s since the first sample "
             "taken from this stream), 'timestamp_ns' (int64), 'sequence' (uint64), 'missed' "
             "(uint32), 'accel', 'mag', 'gyro' ((n, 3) float32) and, for kind 'all', 'quat' ((n, "
             "4) w x y z), 'euler', 'linear_accel', 'gravity' ((n, 3) float32) and 'temp' "
             "(int8). Needs NumPy (ImportError saying what to install otherwise).");
    auto* streamType = reinterpret_cast<PyTypeObject*>(stream.ptr());
    pybindStreamDealloc = streamType->tp_dealloc;
    streamType->tp_dealloc = deallocStream;

    py::class_<Device> device(
        m, "BNO055", py::release_gil_before_calling_cpp_dtor(),
        "One BNO055 on an i2c-dev bus. A device may be used from several threads at once. Every "
        "method that touches the bus or waits on the chip releases the GIL for its whole length "
        "(a bring-up takes most of a second, a reconnect to a silent chip longer), so other "
        "threads and the readers' callbacks run meanwhile.");
    device
        .def(py::init<uint8_t, std::string_view>(), py::arg("address") = 40,
             py::arg("device") = "/dev/i2c-1",
             "A device for the chip at 7-bit `address` on the i2c-dev node `device`. Touches no "
             "bus: begin() opens it.")
        .def("begin", released(&Device::begin), py::arg("mode") = orvane::OpMode::NDOF,
             "Open the bus, detect, reset and initialise the chip, then enter `mode` (at least "
             "0.73 s). False when the bus cannot be opened, no BNO055 answers, or a write of the "
             "bring-up did not land (the log says which).")
        .def("reset", released(&Device::reset),
             "begin() again with the operation mode last set. False as for begin().")
        .def(
            "probe", [](Device& d) { return whileTheChipWorks([&] { return d.probe(); }); },
            "Check, within about a second, that a BNO055 answers: the CHIP_ID read (0xA0 for a "
            "BNO055), or None when nothing answered. Nothing is retried, counted, reconnected or "
            "reset.")
        .def(
            "close", [](Device& d) { stopping([&] { d.close(); }); },
            "Stop the readers and close the bus. The device stays usable: the next call opens "
            "the bus again.")
        .def(
            "__enter__", [](py::object self) { return self; },
            "The device itself: `with orvane.BNO055() as imu:` closes it on leaving.")
        .def(
            "__exit__",
            [](Device& d, const py::args&) {
                stopping([&] { d.close(); });
                return false;
            },
            "close(); an exception in the block is not suppressed.")
        .def("set_mode", released(&Device::setMode), py::arg("mode"),
             "Record and enter `mode`; waits 19 ms for Config, 7 ms otherwise. A write that "
             "fails is retried, counted and logged, not raised.")
        .def("get_mode", released(&Device::getMode),
             "The operation mode the chip reports. Raises RuntimeError(\"Failed to get "
             "OPR_MODE\") when it cannot be read.")
        .def("set_ext_crystal_use", released(&Device::setExtCrystalUse), py::arg("use_xtal"),
             "Clock the chip from the external crystal (True) or its own oscillator, in a "
             "configuration window. A write that fails is logged, not raised.")
        .def("set_axis_remap", released(&Device::setAxisRemap), py::arg("config"),
             "Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or "
             "will auto-switch.")
        .def("set_axis_sign", released(&Device::setAxisSign), py::arg("sign"),
             "Set axis sign remapping (P0-P7 per datasheet Table 3-37).")
        .def("get_accelerometer", released(&Device::getAccelerometerNoexcept),
             "Acceleration in m/s², or None when the read failed.")
        .def("get_magnetometer", released(&Device::getMagnetometerNoexcept),
             "Magnetic field in µT, or None when the read failed.")
        .def("get_gyroscope", released(&Device::getGyroscopeNoexcept),
             "Angular rate in rad/s, or None when the read failed.")
        .def("get_euler_angles", released(&Device::getEulerAnglesNoexcept),
             "Orientation as Euler angles in radians (x = roll, y = pitch, z = heading), or None "
             "when the read failed.")
        .def("get_linear_acceleration", released(&Device::getLinearAccelerationNoexcept),
             "Acceleration without gravity in m/s², or None when the read failed.")
        .def("get_gravity", released(&Device::getGravityNoexcept),
             "The gravity vector in m/s², or None when the read failed.")
        .def("get_quaternion", released(&Device::getQuaternionNoexcept),
             "Orientation as a unit quaternion, or None when the read failed.")
        .def("get_temperature", released(&Device::getTemperatureNoexcept),
             "The chip's temperature in whole °C, or None when the read failed.")
        .def("get_raw_sensor_data", released(&Device::getRawSensorDataNoexcept),
             "Acceleration (m/s²), magnetic field (µT) and angular rate (rad/s) from one 18-byte "
             "read, or None when the read failed.")
        .def("get_all_data", released(&Device::getAllDataNoexcept),
             "Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C "
             "transactions vs reading sensors individually. None when the read failed, or when "
             "the frame contradicted itself on two reads, or (fusion modes, once the bus garbled) "
             "no two reads agreed (bytes garbled on the bus; counted in "
             "Diagnostics.inconsistent_frames).")
        .def(
            "get_calibration_status",
            [](Device& d) {
                return whileTheChipWorks([&]() -> std::optional<orvane::CalibrationStatus> {
                    try {
                        return d.getCalibrationStatus();
                    } catch (const std::exception&) {
                        return std::nullopt;
                    }
                });
            },
            "The four calibration levels, each 0 (none) to 3 (full), or None when they cannot "
            "be read.")
        .def(
            "get_diagnostics",
            // The counters share the bus lock, which a reconnect holds for a second or more.
            [](Device& d) { return whileTheChipWorks([&] { return d.getDiagnostics(); }); },
            "Failed writes, failed reads and reconnect attempts since the device was made. "
            "Never touches the bus.")
        .def("save_calibration_file", released(&Device::saveCalibrationFile), py::arg("filepath"),
             "Save the 22 offset bytes to `filepath`. False, with a log line saying why, on any "
             "failure (a path holding a NUL character included).")
        .def("load_calibration_file", released(&Device::loadCalibrationFile), py::arg("filepath"),
             "Write the first 22 bytes of `filepath` to the chip's offset registers. False, with "
             "a log line saying why, when the file cannot be read or is shorter.")
        .def("enable_auto_calibration", &Device::enableAutoCalibration, py::arg("filepath"),
             "begin() loads `filepath`, and the all-data reader saves the offsets there the "
             "first time the chip reports full calibration.")
        .def("disable_auto_calibration", &Device::disableAutoCalibration,
             "Turn automatic calibration off; the path is kept.")
        .def(
            "get_sensor_offsets",
            [](Device& d) {
                std::array<uint8_t, 22> offsets{};
                if (!whileTheChipWorks([&] { return d.getSensorOffsets(offsets); })) {
                    throw std::runtime_error("Failed to get sensor offsets");
                }
                return offsets;
            },
            "The 22 offset bytes (registers 0x55..0x6A, in order), read in configuration mode. "
            "Raises RuntimeError(\"Failed to get sensor offsets\") when the read fails.")
        .def(
            "set_sensor_offsets",
            [](Device& d, const SensorOffsets& data) {
                whileTheChipWorks([&] { d.setSensorOffsets(data.bytes); });
            },
            py::arg("data"),
            "Write 22 offset bytes (a sequence of ints 0..255, bytes included) in configuration "
            "mode. A failed write is logged, not raised; the device writes them again after a "
            "reconnect.")
        .def(
            "enter_suspend_mode",
            [](Device& d) {
                whileTheChipWorks([&] {
                    try {
                        d.enterSuspendMode();
                    } catch (const std::exception&) {
                    }
                });
            },
            "Configuration mode, then suspend power mode. Failures are logged, not raised.")
        .def(
            "enter_low_power_mode",
            [](Device& d) {
                whileTheChipWorks([&] {
                    try {
                        d.enterLowPowerMode();
                    } catch (const std::exception&) {
                    }
                });
            },
            "Low-power mode: after the no-motion time only the accelerometer runs, until an "
            "any-motion wakes the rest; the settings are those of set_interrupt_config. "
            "Failures are logged, not raised.")
        .def(
            "enter_normal_mode",
            [](Device& d) {
                whileTheChipWorks([&] {
                    try {
                        d.enterNormalMode();
                    } catch (const std::exception&) {
                    }
                });
            },
            "Normal power mode, then the recorded operation mode. Failures are logged, not "
            "raised.")
        .def(
            "start_async_reading",
            [](Device& d, double rate, py::object callback) {
                return startReader<BNO055::AllData>(
                    d, std::move(callback), [rate](auto& dev, auto cb) {
                        return dev.startAsyncReading(rate, std::move(cb));
                    });
            },
            py::arg("rate_hz"), py::arg("callback"),
            "Start background async polling at rate_hz Hz. Callback(AllData) called from C++ "
            "thread with GIL held.")
        .def(
            "stop_async_reading", [](Device& d) { stopReader(d, &BNO055::stopAsyncReading); },
            "Stop the background async reading thread.")
        .def(
            "start_raw_async_reading",
            [](Device& d, double rate, py::object callback) {
                return startReader<BNO055::RawSensorData>(
                    d, std::move(callback), [rate](auto& dev, auto cb) {
                        return dev.startRawAsyncReading(rate, std::move(cb));
                    });
            },
            py::arg("rate_hz"), py::arg("callback"),
            "Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) "
            "called from C++ thread.")
        .def(
            "stop_raw_async_reading",
            [](Device& d) { stopReader(d, &BNO055::stopRawAsyncReading); },
            "Stop the background raw async reading thread.")
        .def(
            "start_interrupt_driven_reading",
            [](Device& d, int pin, py::object callback) {
                return startReader<BNO055::RawSensorData>(
                    d, std::move(callback), [pin](auto& dev, auto cb) {
                        return dev.startInterruptDrivenReading(pin, std::move(cb));
                    });
            },
            py::arg("gpio_pin"), py::arg("callback"),
            "Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires "
            "on rising edge.")
        .def(
            "stop_interrupt_driven_reading",
            [](Device& d) { stopReader(d, &BNO055::stopInterruptDrivenReading); },
            "Stop the GPIO IRQ-driven reading thread.")
        .def("set_interrupt_config", released(&Device::setInterruptConfig), py::arg("config"),
             "Check every value, then record the settings (begin() and every reconnect write them "
             "back) and write them in one configuration window. Raises ValueError naming the "
             "field and the allowed range for a value its register cannot hold (nothing is "
             "written). False when the ranges could not be read or a write did not land.")
        .def(
            "get_interrupt_config",
            [](Device& d) {
                return whileTheChipWorks([&]() -> std::optional<orvane::InterruptConfig> {
                    orvane::InterruptConfig config;
                    if (!d.getInterruptConfig(config)) return std::nullopt;
                    return config;
                });
            },
            "The settings the chip holds, in the same units (rounded to what its registers "
            "hold), or None when they cannot be read.")
        .def(
            "read_interrupt_status",
            [](Device& d) {
                return sourceList(whileTheChipWorks([&] { return d.readInterruptStatus(); }));
            },
            "The sources that fired since INT_STA was last read (reading clears it). Raises "
            "RuntimeError(\"Failed to read INT_STA\") when it cannot be read.")
        .def("reset_interrupt", released(&Device::resetInterrupt),
             "Release the latched INT pin. False when the write did not land.")
        .def(
            "start_motion_event_reading",
            [](Device& d, int pin, py::object callback) {
                return startReader<orvane::MotionEvent>(
                    d, std::move(callback), [pin](auto& dev, auto cb) {
                        return dev.startMotionEventReading(pin, std::move(cb));
                    });
            },
            py::arg("gpio_pin"), py::arg("callback"),
            "On each rising edge of sysfs GPIO gpio_pin: read INT_STA, release the pin and, when "
            "a source fired, call callback(MotionEvent) from a C++ thread with the GIL held. "
            "False when the motion event reader already runs or the pin's sysfs value file "
            "cannot be opened (logged).")
        .def(
            "start_motion_event_polling",
            [](Device& d, double rate, py::object callback) {
                return startReader<orvane::MotionEvent>(
                    d, std::move(callback), [rate](auto& dev, auto cb) {
                        return dev.startMotionEventPolling(rate, std::move(cb));
                    });
            },
            py::arg("rate_hz"), py::arg("callback"),
            "Read INT_STA rate_hz times a second and, when a source fired, release the pin and "
            "call callback(MotionEvent) from a C++ thread with the GIL held. False when the "
            "motion event reader already runs.")
        .def(
            "stop_motion_event_reading",
            [](Device& d) { stopReader(d, &BNO055::stopMotionEventReading); },
            "Stop the motion event reader.")
        .def(
            "stream",
            [](Device& d, double rate, const std::string& kind, size_t capacity,
               double maxLatency) {
                return openStream(d, rate, streamKind(kind), capacity, maxLatency);
            },
            py::arg("rate_hz"), py::arg("kind") = "all", py::arg("capacity") = 1024, py::kw_only(),
            py::arg("max_latency") = 0.0,
            "Start the async reader (kind 'all': AllDataSample) or the raw reader ('raw': "
            "RawSample) at rate_hz Hz feeding a new Stream that queues up to `capacity` samples "
            "(0 is taken as 1; the queue is allocated whole, so more than 1048576 raises "
            "ValueError naming that maximum). Raises RuntimeError when that reader already runs. "
            "`max_latency` (seconds, at most 0.1): how long a sample may wait before the "
            "consumer wakes for it; 0 wakes for each one. A few milliseconds lets pop, "
            "iteration and read_numpy take the samples of that span with one wake-up, for much "
            "less CPU at high rates; keep `capacity` above rate_hz * max_latency.")
        .def(
            "record",
            [](Device& d, double seconds, double rate, const std::string& kind) {
                return record(d, seconds, rate, streamKind(kind));
            },
            py::arg("seconds"), py::arg("rate_hz"), py::arg("kind") = "all",
            "Stream for `seconds` at rate_hz Hz and return what came as Stream.read_numpy "
            "does. Needs NumPy; raises RuntimeError when that reader already runs.")
        .def(
            "set_reader_options",
            [](Device& d, int fifoPriority, int cpu, int64_t timerSlack) {
                orvane::ReaderOptions o;
                o.fifoPriority = fifoPriority;
                o.cpu = cpu;
                o.timerSlack_ns = timerSlack;
                d.setReaderOptions(o);
            },
            py::kw_only(), py::arg("fifo_priority") = 0, py::arg("cpu") = -1,
            py::arg("timer_slack_ns") = -1,
            "Scheduling of the reader threads started afterwards: SCHED_FIFO priority 1..99 (0: "
            "the normal scheduler), the CPU to pin them to (-1: any), the timer slack in ns (0: "
            "the process default; -1: the library's 1 us). What the process may not use is left "
            "out with one warning per start; SCHED_FIFO needs CAP_SYS_NICE or root, or "
            "`ulimit -r`.");

    // The deallocation becomes a counted GIL-free section (see deallocDevice); Python
    // subclasses reach it through their base's slot.
    auto* deviceType = reinterpret_cast<PyTypeObject*>(device.ptr());
    pybindDeviceDealloc = deviceType->tp_dealloc;
    deviceType->tp_dealloc = deallocDevice;

    m.def("to_euler_degrees", &orvane::toEulerDegrees, py::arg("q"),
          "Convert Quaternion to Euler angles in degrees");

    m.attr("__version__") = ORVANE_VERSION;

    static const std::pair<LogDestination, const char*> kDestinations[] = {
        {LogDestination::Stderr, "stderr"},
        {LogDestination::Logging, "logging"},
        {LogDestination::None, "none"},
    };
    m.def(
        "set_log_destination",
        [](const std::string& destination) {
            for (const auto& [value, name] : kDestinations) {
                if (destination == name) {
                    logDestination.store(value);
                    return;
                }
            }
            throw py::value_error("log destination must be 'stderr', 'logging' or 'none', not '" +
                                  destination + "'");
        },
        py::arg("destination"),
        "Where the library's messages go, for every device: 'stderr' (the default, one line "
        "each), 'logging' (Python's logging, logger 'orvane', levels DEBUG to ERROR; delivered "
        "from a thread of the module's own) or 'none'.");
    m.def(
        "get_log_destination",
        [] {
            for (const auto& [value, name] : kDestinations) {
                if (logDestination.load() == value) return std::string(name);
            }
            return std::string("stderr");
        },
        "Where the library's messages go: 'stderr', 'logging' or 'none'.");

    py::module_::import("atexit").attr("register")(py::cpp_function(&stopAllReaders));
    py::module_::import("os").attr("register_at_fork")(
        py::arg("before") = py::cpp_function(&beforeFork),
        py::arg("after_in_parent") = py::cpp_function(&afterForkInParent),
        py::arg("after_in_child") = py::cpp_function(&afterForkInChild));
}
