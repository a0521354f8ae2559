// Pull-style streams: a reader's timestamped callback feeds a preallocated ring that the
// consumer pops, with an eventfd that mirrors "something to pop" for poll-based consumers.
#include "after_fork.hpp"
#include "impl.hpp"
#include "internal/unique_fd.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane {
namespace detail {

// Shared by the stream (consumer) and the reader's callback (producer); lives as long as
// either. The producer side never blocks on the consumer: the queue lock is held only to move
// one record. Every use on either side begins with takeOverAfterFork().
template <class Sample>
struct StreamState {
    explicit StreamState(size_t capacity)
        : ring(capacity == 0 ? 1 : capacity),
          event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          generation(detail::forkGeneration()) {
        if (!event.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    }

    mutable std::mutex mutex;
    std::condition_variable arrived;
    // Notified only when the queue fills up or the stream ends: a consumer letting samples
    // wait (popBatch) sleeps on it, so the samples in between do not wake it.
    std::condition_variable filled;
    std::vector<Sample> ring;
    size_t head = 0;  // oldest
    size_t size = 0;
    uint64_t dropped = 0;
    bool ended = false;
    UniqueFd event;
    std::atomic<uint64_t> generation;  // the fork generation this state belongs to

    // Asks the feeding reader to stop, until the reader's run ends (then empty). Guarded by
    // stopMutex, which the producer's end also takes, so it never names a finished run.
    std::mutex stopMutex;
    std::function<void()> requestStop;

    // First use in a child of fork(): the reader feeding the stream stayed in the parent, so the
    // stream has ended here (what was queued can still be taken). Its locks are renewed, since a
    // thread of the parent may have held them, and its descriptor gets a counter of its own under
    // the same number: the inherited one is the parent's, which its reader still signals.
    void takeOverAfterFork() {
        const uint64_t now = detail::forkGeneration();
        if (generation.load(std::memory_order_acquire) == now) return;
        std::lock_guard<std::mutex> takeover(detail::takeoverMutex());
        if (generation.load(std::memory_order_relaxed) == now) return;
        detail::renewInChild(mutex);
        detail::renewInChild(arrived);
        detail::renewInChild(filled);
        detail::renewInChild(stopMutex);
        requestStop = nullptr;
        UniqueFd own(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (own.valid()) ::dup3(own.get(), event.get(), O_CLOEXEC);
        ended = true;
        signal();
        generation.store(now, std::memory_order_release);
    }

    // Called with `mutex` held. The eventfd's counter is non-zero exactly while the stream has
    // something to report (a sample, or its end).
    void signal() {
        const uint64_t one = 1;
        (void)!::write(event.get(), &one, sizeof one);
    }
    void unsignal() {
        uint64_t count;
        (void)!::read(event.get(), &count, sizeof count);
    }

    void push(const Sample& sample) {
        takeOverAfterFork();
        bool becameFull;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Sample incoming = sample;
            becameFull = size + 1 == ring.size();
            if (size == ring.size()) {
                // Drop the oldest; whoever is oldest next carries what it stood for.
                const uint32_t carried = saturatedAdd(ring[head].missed, 1);
                head = (head + 1) % ring.size();
                --size;
                ++dropped;
                Sample& next = size > 0 ? ring[head] : incoming;
                next.missed = saturatedAdd(next.missed, carried);
            }
            ring[(head + size) % ring.size()] = incoming;
            if (size++ == 0) signal();
        }
        arrived.notify_one();
        if (becameFull) filled.notify_all();
    }

    // The producer is gone: the reader's run ended (stopped, closed, handle destroyed).
    void end() {
        takeOverAfterFork();
        {
            std::lock_guard<std::mutex> lock(stopMutex);
            requestStop = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!ended && size == 0) signal();
            ended = true;
        }
        arrived.notify_all();
        filled.notify_all();
    }

    // Called with `mutex` held and size > 0.
    Sample take() {
        Sample s = ring[head];
        head = (head + 1) % ring.size();
        if (--size == 0 && !ended) unsignal();
        return s;
    }

    static uint32_t saturatedAdd(uint32_t a, uint32_t b) {
        return b > UINT32_MAX - a ? UINT32_MAX : a + b;
    }
};

// Held by the reader's callback (every copy of it): when the reader drops its callback, the
// last copy goes and the stream ends.
template <class Sample>
struct StreamProducer {
    std::shared_ptr<StreamState<Sample>> state;
    ~StreamProducer() { state->end(); }
};

}  // namespace detail

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// `wait` after `now`; nothing (no limit) when that lies beyond what the clock can hold, which
// adding would overflow.
std::optional<SteadyTime> after(SteadyTime now, std::chrono::nanoseconds wait) {
    if (wait > SteadyTime::max() - now) return std::nullopt;
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
}

// Waits on `cv` until `ready()` or `due`, or without limit for no `due`.
template <class Ready>
void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               const std::optional<SteadyTime>& due, Ready ready) {
    if (due) {
        cv.wait_until(lock, *due, ready);
    } else {
        cv.wait(lock, ready);
    }
}

// The queue sizes kMaxStreamCapacity's comment gives.
static_assert(sizeof(AllDataSample) * kMaxStreamCapacity == (size_t{120} << 20));
static_assert(sizeof(RawSample) * kMaxStreamCapacity == (size_t{64} << 20));

// Starts `start(callback)` feeding a new stream's state; nullptr when the reader already runs.
// A capacity past the maximum is refused before anything is allocated or started.
template <class Sample, class Start>
std::shared_ptr<detail::StreamState<Sample>> open(size_t capacity,
                                                  std::function<void()> requestStop, Start start) {
    if (capacity > kMaxStreamCapacity) {
        throw std::invalid_argument("stream capacity " + std::to_string(capacity) +
                                    " is above the maximum of " +
                                    std::to_string(kMaxStreamCapacity) + " samples");
    }
    auto state = std::make_shared<detail::StreamState<Sample>>(capacity);
    state->requestStop = std::move(requestStop);
    auto producer = std::make_shared<detail::StreamProducer<Sample>>();
    producer->state = state;
    std::function<void(const Sample&)> feed = [producer = std::move(producer)](const Sample& s) {
        producer->state->push(s);
    };
    if (!start(std::move(feed))) return nullptr;
    return state;
}

}  // namespace

std::unique_ptr<Stream<AllDataSample>> BNO055::openStream(double rate_hz, size_t capacity) {
    Impl* d = impl_.get();
    auto state = open<AllDataSample>(
        capacity, [d] { d->asyncReader.requestStop(); },
        [&](std::function<void(const AllDataSample&)> feed) {
            return d->startTimedAsyncReading(rate_hz, std::move(feed));
        });
    if (!state) return nullptr;
    return std::unique_ptr<Stream<AllDataSample>>(new Stream<AllDataSample>(std::move(state)));
}

std::unique_ptr<Stream<RawSample>> BNO055::openRawStream(double rate_hz, size_t capacity) {
    Impl* d = impl_.get();
    auto state = open<RawSample>(
        capacity, [d] { d->rawReader.requestStop(); },
        [&](std::function<void(const RawSample&)> feed) {
            return d->startTimedRawAsyncReading(rate_hz, std::move(feed));
        });
    if (!state) return nullptr;
    return std::unique_ptr<Stream<RawSample>>(new Stream<RawSample>(std::move(state)));
}

template <class Sample>
Stream<Sample>::Stream(std::shared_ptr<detail::StreamState<Sample>> state)
    : state_(std::move(state)) {}

template <class Sample>
Stream<Sample>::~Stream() {
    close();
}

template <class Sample>
Stream<Sample>::Stream(Stream&& other) noexcept = default;

template <class Sample>
Stream<Sample>& Stream<Sample>::operator=(Stream&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class Sample>
std::optional<Sample> Stream<Sample>::pop(std::chrono::nanoseconds timeout) {
    if (!state_) return std::nullopt;
    state_->takeOverAfterFork();
    auto& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (timeout.count() != 0) {
        const auto due =
            timeout.count() < 0 ? std::nullopt : after(std::chrono::steady_clock::now(), timeout);
        waitUntil(s.arrived, lock, due, [&] { return s.size > 0 || s.ended; });
    }
    if (s.size == 0) return std::nullopt;
    return s.take();
}

template <class Sample>
size_t Stream<Sample>::popAvailable(std::vector<Sample>& out, size_t max) {
    return popBatch(out, max, std::chrono::nanoseconds::zero(), std::chrono::nanoseconds::zero());
}

// The latency wait sleeps on `filled`, which the reader notifies only when the queue fills up,
// so the samples of the span cost the consumer nothing; the wait for a first sample after an
// empty span is the only one `arrived` ends.
template <class Sample>
size_t Stream<Sample>::popBatch(std::vector<Sample>& out, size_t max,
                                std::chrono::nanoseconds timeout,
                                std::chrono::nanoseconds maxLatency) {
    if (!state_ || max == 0) return 0;
    state_->takeOverAfterFork();
    auto& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.size == 0 && !s.ended && timeout.count() != 0) {
        const SteadyTime now = std::chrono::steady_clock::now();
        const bool bounded = timeout.count() > 0;
        const auto due = bounded ? after(now, timeout) : std::nullopt;
        if (maxLatency.count() > 0) {
            waitUntil(s.filled, lock,
                      after(now, bounded ? std::min(maxLatency, timeout) : maxLatency),
                      [&] { return s.size == s.ring.size() || s.ended; });
        }
        waitUntil(s.arrived, lock, due, [&] { return s.size > 0 || s.ended; });
    }
    size_t n = 0;
    for (; n < max && s.size > 0; ++n)
        out.push_back(s.take());
    return n;
}

template <class Sample>
int Stream<Sample>::fd() const {
    if (!state_) return -1;
    state_->takeOverAfterFork();
    return state_->event.get();
}

template <class Sample>
bool Stream<Sample>::ended() const {
    if (!state_) return true;
    state_->takeOverAfterFork();
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ended;
}

template <class Sample>
uint64_t Stream<Sample>::dropped() const {
    if (!state_) return 0;
    state_->takeOverAfterFork();
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dropped;
}

// The stop is only requested (the reader may be inside a callback that waits for this thread);
// the stream then waits for the reader's run to drop its callback, which a stop makes prompt.
template <class Sample>
void Stream<Sample>::close() {
    if (!state_) return;
    state_->takeOverAfterFork();
    auto& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.stopMutex);
        if (s.requestStop) s.requestStop();
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    s.arrived.wait(lock, [&] { return s.ended; });
}

template class Stream<AllDataSample>;
template class Stream<RawSample>;

}  // namespace orvane
