// Where the library's messages go: standard error, Python's logging through a thread of the
// module's own, or nowhere, chosen for the whole module by set_log_destination.
#pragma once

#include <orvane/bno055.hpp>

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orvane::python {

namespace py = pybind11;

// Messages on their way to Python's logging. A message may come from any thread, the bus lock
// held or not, so it is only queued there; the pump thread hands the queue to Python with the
// GIL and no lock of the driver, as a delivery does, and follows the exit rules (gil.hpp): the
// exit hook stops it after the readers, and from then on messages go to standard error.
class LogPump {
  public:
    // False once the pump has stopped for good: the caller writes the line itself.
    bool post(LogLevel level, std::string_view message);

    // From the exit hook, without the GIL: what is queued reaches Python, then the pump ends.
    void stop();

    // Around fork(), from the forking thread with the GIL: the queue is never copied mid-change.
    // The pump thread holds the lock only briefly and never waits for the GIL meanwhile.
    void beforeFork() { mutex_.lock(); }
    void afterForkInParent() { mutex_.unlock(); }
    // The pump thread stayed in the parent, which logs what was queued; the next message starts
    // a pump of the child's own.
    void afterForkInChild();

  private:
    struct Entry {
        LogLevel level;
        std::string text;
    };
    static constexpr size_t kMaxQueued = 10000;

    void run();
    static void emit(const std::deque<Entry>& batch, size_t dropped);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    size_t dropped_ = 0;
    bool stopped_ = false;
    std::thread thread_;
};

// The module's one pump; never destroyed (see ExitState).
LogPump& logPump();

// Every device's logger: the message goes where set_log_destination said.
void routeLog(LogLevel level, std::string_view message);

// set_log_destination and get_log_destination.
void registerLogDestination(py::module_& m);

}  // namespace orvane::python
