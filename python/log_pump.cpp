/*
 * Routes the library's messages to standard error, to Python's logging, or nowhere, according to
 * one atomic setting that Python code can change at run time. For logging, routeLog queues the
 * message through post, and a single pump thread takes the queue in batches and hands each to
 * Python under the GIL. The mutex guards the queue, the drop count, the stop flag and the thread
 * handle, and is never held while waiting for the GIL. Whenever post refuses a message, it goes to
 * standard error instead.
 */
#include "log_pump.hpp"

#include "gil.hpp"

#include <atomic>
#include <exception>
#include <utility>

namespace orvane::python {

namespace {

// Chosen for the whole module by set_log_destination: the library's own line on standard error,
// Python's logging (logger "orvane"), or nowhere.
enum class LogDestination : int { Stderr, Logging, None };
std::atomic<LogDestination> logDestination{LogDestination::Stderr};

constexpr std::pair<LogDestination, const char*> kDestinations[] = {
    {LogDestination::Stderr, "stderr"},
    {LogDestination::Logging, "logging"},
    {LogDestination::None, "none"},
};

}  // namespace

bool LogPump::post(LogLevel level, std::string_view message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    // Started by the first message, and again in a forked child, whose handle is reset. The new
    // thread blocks on mutex_ until this call returns, by which time the message is queued.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception&) {
            // The handle stays empty, so the next message tries to start the thread again.
            return false;
        }
    }
    if (queue_.size() >= kMaxQueued) {
        // With 10000 entries waiting, the next message is only counted. True is still returned, so
        // the caller does not write it to standard error.
        ++dropped_;  // Python has not taken any for a long while
        return true;
    }
    queue_.push_back({level, std::string(message)});
    wake_.notify_one();
    return true;
}

void LogPump::stop() {
    std::thread pump;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        // Moved out so that the join happens without mutex_, which run() needs in order to drain
        // the queue and see the flag.
        pump = std::move(thread_);
    }
    wake_.notify_all();
    if (pump.joinable()) pump.join();
}

void LogPump::afterForkInChild() {
    renewInChild(thread_);  // forgotten: its handle may name a new thread
    renewInChild(wake_);    // the parent's pump may have been waiting on it
    queue_.clear();
    dropped_ = 0;
    // Locked by beforeFork on this same thread; released last, once the state it guards is the
    // child's own.
    mutex_.unlock();
}

void LogPump::run() {
    for (;;) {
        std::deque<Entry> batch;
        size_t dropped = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopped, nothing left
            // Emptying the queue in one swap lets emit wait for the GIL without mutex_. Holding it
            // there could deadlock with beforeFork, which locks it with the GIL held.
            batch.swap(queue_);
            dropped = std::exchange(dropped_, 0);
        }
        emit(batch, dropped);
    }
}

void LogPump::emit(const std::deque<Entry>& batch, size_t dropped) {
    if (!mayWaitForGil()) {
        for (const Entry& e : batch)
            BNO055::logToStderr(e.level, e.text);
        return;
    }
    py::gil_scoped_acquire gil;
    keepThreadState(gil);
    // An exception leaving the pump's thread function would terminate the process, so failures end
    // here, along with the rest of the batch.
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

LogPump& logPump() {
    static LogPump* const pump = new LogPump;  // never destroyed: see ExitState
    return *pump;
}

void routeLog(LogLevel level, std::string_view message) {
    switch (logDestination.load()) {
        case LogDestination::None: return;
        case LogDestination::Logging:
            if (logPump().post(level, message)) return;
            break;
        case LogDestination::Stderr: break;
    }
    BNO055::logToStderr(level, message);
}

void registerLogDestination(py::module_& m) {
    m.def(
        "set_log_destination",
        [](const std::string& destination) {
            for (const auto& [value, name] : kDestinations) {
                if (destination == name) {
                    logDestination.store(value);
                    return;
                }
            }
            // Reached when no name matches exactly; the previous destination stays in force.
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
}

}  // namespace orvane::python
