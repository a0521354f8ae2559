// The module's threads and Python's interpreter lock (GIL), and what interpreter exit and fork()
// require of them.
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
// os.register_at_fork (lifecycle.hpp), so that a child's exit hook neither waits for threads it
// does not have nor finds a lock held for ever.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace orvane::python {

namespace py = pybind11;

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
    // Reader threads keeping a Python thread state between deliveries (see keepThreadState).
    std::atomic<int> threadStatesKept{0};
    // Reader start and stop calls from Python begun before `exiting`: the hook lets them finish
    // before it stops readers itself. A stop begun later takes `stopping`, which the hook holds
    // while it stops readers, so the two never join one thread at once.
    std::atomic<int> readerCalls{0};
    std::mutex stopping;
    // Sections in which a Python thread gave the GIL up in this module: the start and stop
    // methods (withoutGil) and the destruction of a device or a stream (deallocInGilFreeSection)
    // for their whole length, the bus calls (whileTheChipWorks) only while they take the GIL
    // back.
    std::atomic<int> gilFreeSections{0};

    // Every device alive. The hook pins those it stops; a pinned device's destruction waits.
    std::mutex registryMutex;
    std::condition_variable unpinned;
    std::unordered_set<Device*> devices;
};

ExitState& exitState();

// Whether the interpreter is gone or finalising.
bool pythonGone();

// Whether this thread may wait for the GIL: always before the hook is done (the hook waits for
// whoever does), afterwards only the finalising thread.
bool mayWaitForGil();

// A section of this thread without the GIL, nested or not, counted for the exit hook.
void openGilFreeSection();
void closeGilFreeSection();

// Called without the GIL just before a section takes it back. After the hook, a thread other
// than the finalising one would be ended by pthread_exit once finalisation begins: it never
// comes back instead, and no longer counts as a section the hook waits for.
void parkIfTooLateForPython();

// In a child of fork(), from the forking thread: the counts become this thread's own share,
// since none of the other threads come back.
void keepOnlyThisThreadsCounts();

// Gives `object` a new state where it stands, without running its destructor: in a child of
// fork(), a lock or condition variable that a thread of the parent held or waited on can be
// neither released nor destroyed (glibc waits for the waiters), and a std::thread naming a
// parent's thread can be neither joined nor destroyed. Reusing the storage ends the old object's
// life.
template <class T>
void renewInChild(T& object) {
    ::new (static_cast<void*>(&object)) T();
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

// Makes pybind11's deallocation of the class's objects (it gives the GIL up, destroys the object
// and takes the GIL back) one counted GIL-free section: a device's or a stream's destruction
// waits for its readers. Python subclasses reach it through their base's slot.
template <class T>
void deallocInGilFreeSection(py::class_<T>& cls) {
    static destructor pybindDealloc = nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    pybindDealloc = type->tp_dealloc;
    type->tp_dealloc = [](PyObject* self) {
        openGilFreeSection();
        pybindDealloc(self);
        closeGilFreeSection();
    };
}

// A delivery inside Python, counted for the exit hook while the object lives.
class InPython {
  public:
    InPython();
    ~InPython();
    InPython(const InPython&) = delete;
    InPython& operator=(const InPython&) = delete;
};

// Keeps this thread's Python thread state from one delivery to the next, taken by `gil`. Without
// it every delivery creates one and destroys it again, which costs more than the call itself
// (3.11 maps and unmaps a frame stack each time). The state is dropped, with the GIL, when the
// thread ends; the exit hook waits for that, so no thread state outlives the hook.
void keepThreadState(py::gil_scoped_acquire& gil);

// A Python callable shared by every copy of a reader's callback. The last copy to go drops the
// reference with the GIL held, taking it if needed; when this thread may no longer wait for the
// GIL (interpreter exit) it leaks the reference instead.
class CallableHolder {
  public:
    explicit CallableHolder(py::object callable) : callable_(std::move(callable)) {}
    ~CallableHolder();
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

}  // namespace orvane::python
