/*
 * Passes timed items from a producing thread to a consuming one and turns signals into function
 * calls. Posting stamps an item and appends it to a bounded queue; taking waits on a condition
 * variable and empties the queue in one go. Both queues share one mutex, one drop counter and one
 * stop flag, which is never cleared, so after a stop request each take returns false. The watcher
 * must exist before other threads start, because they inherit its signal mask.
 */
#include "tools/orvanectl/threads.hpp"

#include "tools/orvanectl/terminal.hpp"

#include <pthread.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <system_error>
#include <utility>

namespace orvanectl {

namespace {

TimedSample timed(double now, const orvane::AllDataSample& s) {
    TimedSample item;
    item.time = now;
    item.data = s.data;
    item.timestampNs = s.timestamp_ns;
    item.missed = s.missed;
    return item;
}

TimedEvent timed(double now, const orvane::MotionEvent& e) {
    return {now, e};
}

// What a dropped item leaves to the next one in its queue.
void passOnMissed(const TimedSample& dropped, TimedSample& next) {
    next.missed += dropped.missed;
}

void passOnMissed(const TimedEvent&, TimedEvent&) {}

}  // namespace

int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

template <class Item, class Payload>
void Mailbox::postTo(std::deque<Item>& queue, const Payload& payload) noexcept {
    // Read before locking, so that waiting for the mutex does not shift the time stamp.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stalled stdout must not make the queue grow without bound.
        if (queue.size() >= kMaxQueued) {
            // The second item exists because the queue holds kMaxQueued items here. If the oldest
            // has missed 2 and the next 1, the next ends up with 3; the dropped sample itself
            // counts only in dropped_.
            passOnMissed(queue[0], queue[1]);
            queue.pop_front();
            ++dropped_;
        }
        // The method is noexcept, so an escaping bad_alloc would end the program; the new item is
        // given up instead.
        try {
            queue.push_back(timed(now, payload));
        } catch (const std::bad_alloc&) {
            ++dropped_;
        }
    }
    changed_.notify_one();
}

void Mailbox::post(const orvane::AllDataSample& sample) noexcept {
    postTo(queue_, sample);
}

void Mailbox::post(const orvane::MotionEvent& event) noexcept {
    postTo(events_, event);
}

void Mailbox::requestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

bool Mailbox::stopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

template <class Item>
bool Mailbox::takeFrom(std::deque<Item>& queue, std::vector<Item>& out,
                       std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] { return stop_ || !queue.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        changed_.wait(lock, ready);  // no deadline to convert, which could overflow
    } else {
        changed_.wait_until(lock, deadline, ready);
    }
    // A stop wins over queued items: they stay in the queue and `out` is left untouched.
    if (stop_) return false;
    out.assign(queue.begin(), queue.end());
    queue.clear();
    return true;
}

bool Mailbox::take(std::vector<TimedSample>& out) {
    return takeFrom(queue_, out, std::chrono::steady_clock::time_point::max());
}

bool Mailbox::take(std::vector<TimedEvent>& out) {
    return takeFrom(events_, out, std::chrono::steady_clock::time_point::max());
}

bool Mailbox::take(std::vector<TimedSample>& out, std::chrono::steady_clock::time_point deadline) {
    return takeFrom(queue_, out, deadline);
}

bool Mailbox::waitForStop(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A post also wakes this wait, but the predicate sends it back to sleep for the rest of the
    // timeout.
    return changed_.wait_for(lock, timeout, [this] { return stop_; });
}

uint64_t Mailbox::dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

namespace {
// Never runs (the signal is blocked and taken by sigwait); it only keeps SIGWINCH from being
// discarded as ignored before sigwait sees it.
void noResizeAction(int) {}
}  // namespace

SignalWatcher::SignalWatcher(std::function<void()> onSignal) {
    struct sigaction resize {};
    resize.sa_handler = noResizeAction;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &resize, nullptr);
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGWINCH);
    // Blocked before the thread is created, so that it inherits the mask sigwait relies on.
    const int error = ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    thread_ = std::thread([this, onSignal = std::move(onSignal)] {
        bool seen = false;
        for (;;) {
            int signal = 0;
            if (::sigwait(&signals_, &signal) != 0) continue;
            if (closing_.load()) return;
            if (signal == SIGWINCH) {
                noteTerminalResized();
                continue;
            }
            // Ends without destructors or flushing stdio: status 130 for SIGINT (2), 143 for
            // SIGTERM (15). Resizes do not count as a first signal.
            if (seen) std::_Exit(128 + signal);
            seen = true;
            onSignal();
        }
    });
}

SignalWatcher::~SignalWatcher() {
    // Set before the signal is sent, so that the thread woken from sigwait returns instead of
    // treating it as a stop request.
    closing_.store(true);
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

}  // namespace orvanectl
