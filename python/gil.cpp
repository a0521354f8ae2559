#include "gil.hpp"

#include <chrono>

namespace orvane::python {

namespace {

// This thread's share of ExitState's counts, which is all a child of fork() keeps of them.
thread_local int gilFreeSectionsHere = 0;
thread_local int deliveriesInPythonHere = 0;
thread_local bool threadStateKeptHere = false;

// Holds a reader thread's Python thread state from one delivery to the next (keepThreadState).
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

}  // namespace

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

bool mayWaitForGil() {
    const ExitState& s = exitState();
    if (pythonGone()) return false;
    return !s.hookDone.load() || std::this_thread::get_id() == s.finalisingThread;
}

void openGilFreeSection() {
    ++exitState().gilFreeSections;
    ++gilFreeSectionsHere;
}

void closeGilFreeSection() {
    --gilFreeSectionsHere;
    --exitState().gilFreeSections;
}

void parkIfTooLateForPython() {
    ExitState& s = exitState();
    if (!s.hookDone.load() || std::this_thread::get_id() == s.finalisingThread) return;
    s.gilFreeSections -= gilFreeSectionsHere;
    gilFreeSectionsHere = 0;
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

void keepOnlyThisThreadsCounts() {
    ExitState& s = exitState();
    s.deliveriesInPython = deliveriesInPythonHere;
    s.threadStatesKept = threadStateKeptHere ? 1 : 0;
    s.readerCalls = 0;  // only ever counted without the GIL, so never on this thread now
    s.gilFreeSections = gilFreeSectionsHere;
}

InPython::InPython() {
    ++exitState().deliveriesInPython;
    ++deliveriesInPythonHere;
}

InPython::~InPython() {
    --deliveriesInPythonHere;
    --exitState().deliveriesInPython;
}

// One kept state per thread, whatever it delivers.
void keepThreadState(py::gil_scoped_acquire& gil) {
    static thread_local KeptThreadState kept;
    kept.hold(gil);
}

CallableHolder::~CallableHolder() {
    if (!callable_) return;
    if (!mayWaitForGil()) {
        callable_.release();
        return;
    }
    py::gil_scoped_acquire gil;
    callable_ = py::object();
}

}  // namespace orvane::python
