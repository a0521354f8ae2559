// The threads around a running command: the driver's reader hands samples to the main thread
// through a Mailbox, and a SignalWatcher turns Ctrl-C and SIGTERM into a stop request.
#pragma once

#include "tools/orvanectl/output.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanectl {

// The driver's clock (CLOCK_MONOTONIC), which stamps the samples, in nanoseconds.
int64_t monotonicNs();

// Hands samples (or motion events) from the reader's thread to the main thread, which alone
// writes stdout, and carries the stop request from the signal thread. Every member is safe from
// any thread.
class Mailbox {
  public:
    // Stamps the sample with the host's time and queues it with the reader's timestamp and
    // missed count; on the reader's thread, where nothing may throw. A full queue (a stalled
    // stdout) drops its oldest sample (counted in dropped()); the cycles that sample had
    // missed pass to the next one.
    void post(const orvane::AllDataSample& sample) noexcept;
    void post(const orvane::MotionEvent& event) noexcept;  // the same for a motion event

    void requestStop();
    bool stopRequested();

    // Waits for samples and moves them into `out`; false once a stop was requested.
    bool take(std::vector<TimedSample>& out);
    bool take(std::vector<TimedEvent>& out);
    // As take, but also returns true, with whatever is queued (perhaps nothing), once
    // `deadline` passed.
    bool take(std::vector<TimedSample>& out, std::chrono::steady_clock::time_point deadline);

    // True when a stop was requested before `timeout` passed.
    bool waitForStop(std::chrono::milliseconds timeout);

    // Samples dropped so far, because the queue was full or memory ran out.
    uint64_t dropped();

  private:
    template <class Item, class Payload>
    void postTo(std::deque<Item>& queue, const Payload& payload) noexcept;
    template <class Item>
    bool takeFrom(std::deque<Item>& queue, std::vector<Item>& out,
                  std::chrono::steady_clock::time_point deadline);

    static constexpr size_t kMaxQueued = 10000;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TimedSample> queue_;
    std::deque<TimedEvent> events_;
    uint64_t dropped_ = 0;
    bool stop_ = false;
};

// SIGINT and SIGTERM are blocked in every thread (the driver's reader threads inherit the mask
// from the main thread, so create this before the handle) and taken by sigwait on a thread of
// its own: the driver's blocking calls are never interrupted by them, and the stop request is
// an ordinary function call instead of async-signal-safe code. The first signal calls
// `onSignal` on that thread; a second ends the program at once, for when a stop hangs on a
// dead bus. A resize of the terminal (SIGWINCH) is passed on to the live view. Throws
// std::system_error when the signals cannot be blocked.
class SignalWatcher {
  public:
    explicit SignalWatcher(std::function<void()> onSignal);
    // The signals stay blocked: one arriving now would only cut the teardown short.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

  private:
    sigset_t signals_{};
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

}  // namespace orvanectl
