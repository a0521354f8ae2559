#include "lifecycle.hpp"

#include "device.hpp"
#include "gil.hpp"
#include "log_pump.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::python {

namespace {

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
    keepOnlyThisThreadsCounts();
    ExitState& s = exitState();
    renewInChild(s.stopping);
    renewInChild(s.unpinned);
    s.registryMutex.unlock();
}

}  // namespace

void registerLifecycleHooks() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&stopAllReaders));
    py::module_::import("os").attr("register_at_fork")(
        py::arg("before") = py::cpp_function(&beforeFork),
        py::arg("after_in_parent") = py::cpp_function(&afterForkInParent),
        py::arg("after_in_child") = py::cpp_function(&afterForkInChild));
}

}  // namespace orvane::python
