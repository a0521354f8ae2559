// Timestamped samples, pull-style streams and the reader threads' scheduling options, on the
// simulated chip. Times, sequence numbers and missed counts are asserted on the virtual clock,
// where they are exact.
#include "tests/support/eventually.hpp"
#include "tests/support/fork_child.hpp"
#include "tests/support/hooked_clock.hpp"
#include "tests/support/sim_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;
using detail::Micros;
using testing::ElementsAreArray;

namespace {

template <class Sample>
struct Collected {
    std::mutex mutex;
    std::vector<Sample> samples;

    void add(const Sample& s) {
        std::lock_guard<std::mutex> lock(mutex);
        samples.push_back(s);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
    std::vector<Sample> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples;
    }
};

struct StreamBench : SimHandle {
    StreamBench() { EXPECT_TRUE(imu.begin(OpMode::NDOF)); }

    // Times of the chip's successful data bursts of `len` bytes, in order.
    std::vector<Micros> burstTimes(size_t len) {
        std::vector<Micros> out;
        for (const sim::Transaction& t : chip.transactions()) {
            if (t.op == sim::Op::Read && t.reg == reg::ACC_DATA_X_LSB && t.bytes.size() == len &&
                sim::acknowledged(t.outcome)) {
                out.push_back(t.time);
            }
        }
        return out;
    }

    size_t countMessagesContaining(const std::string& text) {
        std::lock_guard<std::mutex> lock(messagesMutex);
        return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](auto& m) {
            return m.text.find(text) != std::string::npos;
        }));
    }
};

// The readers' two kinds, so each test runs on both.
enum class Kind { All, Raw };
const Kind kKinds[] = {Kind::All, Kind::Raw};

template <class Sample>
std::vector<int64_t> timestamps(const std::vector<Sample>& samples) {
    std::vector<int64_t> out;
    for (const auto& s : samples)
        out.push_back(s.timestamp_ns);
    return out;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace

// Each sample carries the virtual time of the burst that read it, and counts up from 0.
TEST(Timestamps, AreTheTimesOfTheBurstsThatReadTheSamples) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind == Kind::All ? "all" : "raw");
        StreamBench bench;
        bench.clock.setOvershoot(137us);  // wake-ups land off the period grid
        bench.clearHistory();
        std::vector<int64_t> got;
        std::vector<uint64_t> sequences;
        std::vector<uint32_t> missed;
        std::mutex mutex;
        auto record = [&](const auto& s) {
            std::lock_guard<std::mutex> lock(mutex);
            got.push_back(s.timestamp_ns);
            sequences.push_back(s.sequence);
            missed.push_back(s.missed);
        };
        auto count = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return got.size();
        };
        size_t len;
        if (kind == Kind::All) {
            ASSERT_TRUE(
                bench.imu.startAsyncReading(100.0, [&](const AllDataSample& s) { record(s); }));
            len = 45;
        } else {
            ASSERT_TRUE(
                bench.imu.startRawAsyncReading(100.0, [&](const RawSample& s) { record(s); }));
            len = 18;
        }
        ASSERT_TRUE(eventually([&] { return count() >= 20; }));
        bench.imu.stopAsyncReading();
        bench.imu.stopRawAsyncReading();

        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int64_t> bursts;
        for (Micros t : bench.burstTimes(len))
            bursts.push_back(t.count() * 1000);
        bursts.resize(got.size());
        EXPECT_THAT(got, ElementsAreArray(bursts));
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(sequences[i], i);
            EXPECT_EQ(missed[i], 0u);
            // 10 ms apart: the first wake-up's overshoot delays the schedule once.
            if (i > 0) {
                EXPECT_EQ(got[i] - got[i - 1], i == 1 ? 10'137'000 : 10'000'000) << i;
            }
        }
    }
}

// The sample's values are those of the burst stamped with its time.
TEST(Timestamps, CarryTheValuesOfTheirBurst) {
    StreamBench bench;
    bench.clearHistory();
    Collected<RawSample> got;
    ASSERT_TRUE(bench.imu.startRawAsyncReading(50.0, [&](const RawSample& s) { got.add(s); }));
    ASSERT_TRUE(eventually([&] { return got.size() >= 5; }));
    bench.imu.stopRawAsyncReading();
    const auto log = bench.chip.transactions();
    for (const RawSample& s : got.take()) {
        auto burst = std::find_if(log.begin(), log.end(), [&](const sim::Transaction& t) {
            return t.time.count() * 1000 == s.timestamp_ns && t.bytes.size() == 18;
        });
        ASSERT_NE(burst, log.end());
        const auto lsb = [&](int i) { return int16_t(burst->bytes[i] | burst->bytes[i + 1] << 8); };
        EXPECT_FLOAT_EQ(s.data.accel.z, lsb(4) * 0.01f);  // 1 LSB = 0.01 m/s²
        EXPECT_FLOAT_EQ(s.data.mag.y, lsb(8) * 0.0625f);  // 1 LSB = 1/16 µT
        EXPECT_NE(s.data.accel.z, 0.0f);
    }
}

// Every slot of the schedule is either a sample or counted in the next sample's `missed`: the
// time between two samples is (missed + 1) periods, plus any part-period overrun. Exact on the
// virtual clock, whatever lost the cycles.
TEST(MissedCounts, AccountForEverySlotOfTheSchedule) {
    enum Loss { FailedReads, ConfigurationSequences, Overruns };
    for (Loss loss : {FailedReads, ConfigurationSequences, Overruns}) {
        SCOPED_TRACE(loss);
        constexpr unsigned kFailedCycle = 6;  // transactions: 5 tries, one more after a reopen
        StreamBench bench;
        Collected<AllDataSample> got;
        std::atomic<int> calls{0};
        ASSERT_TRUE(bench.imu.startAsyncReading(100.0, [&](const AllDataSample& s) {
            got.add(s);
            // 15, 25 and 35 ms of work in a 10 ms cycle: 0, 1 and 2 slots lost.
            const int n = ++calls;
            if (loss == Overruns && n >= 4 && n <= 6) {
                bench.clock.advance(Micros(5000 + 10000 * (n - 3)));
            }
            // The next cycle fails (after its retries, 7.5 ms), then the next two.
            if (loss == FailedReads && n == 4) bench.chip.failNext(kFailedCycle);
            if (loss == FailedReads && n == 6) bench.chip.failNext(2 * kFailedCycle);
        }));
        if (loss == ConfigurationSequences) {
            auto& sequence = ImplAccess::state(bench.imu).sequence;
            for (int i = 0; i < 5; ++i) {
                const size_t before = got.size();
                ASSERT_TRUE(eventually([&] { return got.size() > before + 3; }));
                std::lock_guard<SequenceLock> hold(sequence);  // the reader skips its cycles
                std::this_thread::sleep_for(2ms);
            }
        }
        ASSERT_TRUE(eventually([&] { return got.size() >= 40; }));
        bench.imu.stopAsyncReading();

        const auto samples = got.take();
        uint64_t lost = 0;
        for (size_t i = 1; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(samples[i].sequence, i);
            const int64_t gap = samples[i].timestamp_ns - samples[i - 1].timestamp_ns;
            EXPECT_EQ(gap / 10'000'000, int64_t(samples[i].missed) + 1) << "gap " << gap;
            lost += samples[i].missed;
        }
        EXPECT_GT(lost, 0u) << "nothing was lost: the case shows nothing";
        std::vector<uint32_t> missed;
        for (size_t i = 3; i <= 7; ++i)
            missed.push_back(samples[i].missed);
        if (loss == Overruns) {
            EXPECT_THAT(missed, ElementsAreArray({0u, 0u, 1u, 2u, 0u}));
        } else if (loss == FailedReads) {
            EXPECT_THAT(missed, ElementsAreArray({0u, 1u, 0u, 2u, 0u}));
        }
    }
}

// A consumer that falls behind loses the oldest samples: the queue keeps the newest, and the
// first one popped counts everything dropped before it.
TEST(Streams, AFullQueueDropsTheOldestAndCountsThemInTheNextSample) {
    StreamBench bench;
    auto stream = bench.imu.openRawStream(100.0, 4);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(eventually([&] { return stream->dropped() >= 20; }));
    stream->close();
    EXPECT_TRUE(stream->ended());

    std::vector<RawSample> left;
    EXPECT_EQ(stream->popAvailable(left), 4u);
    ASSERT_EQ(left.size(), 4u);
    EXPECT_EQ(left[0].sequence, stream->dropped());
    EXPECT_EQ(left[0].missed, stream->dropped());  // the reader itself lost nothing
    for (size_t i = 1; i < left.size(); ++i) {
        EXPECT_EQ(left[i].sequence, left[0].sequence + i);
        EXPECT_EQ(left[i].missed, 0u);
        EXPECT_EQ(left[i].timestamp_ns - left[i - 1].timestamp_ns, 10'000'000);
    }
    // Ended and empty: nothing more, and the descriptor says so.
    EXPECT_FALSE(stream->pop(0ns));
    EXPECT_TRUE(readable(stream->fd())) << "an ended stream stays readable";
}

// The queue is allocated whole when the stream opens: a capacity past the maximum is refused
// before anything is allocated, and the reader does not start.
TEST(Streams, ACapacityAboveTheMaximumIsRefusedAndStartsNothing) {
    StreamBench bench;
    for (size_t capacity : {kMaxStreamCapacity + 1, size_t{100'000'000}, SIZE_MAX}) {
        const std::string message = "stream capacity " + std::to_string(capacity) +
                                    " is above the maximum of 1048576 samples";
        EXPECT_THAT([&] { bench.imu.openStream(100.0, capacity); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(message)));
        EXPECT_THAT([&] { bench.imu.openRawStream(100.0, capacity); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(message)));
    }
    EXPECT_TRUE(bench.imu.openStream(100.0, 4)) << "the async reader was left alone";
    EXPECT_TRUE(bench.imu.openRawStream(100.0, 4)) << "the raw reader was left alone";
}

TEST(Streams, PopAndTheDescriptorFollowWhatIsWaiting) {
    // Real time: a reader at 0.2 Hz delivers once at the start, then not for 5 seconds.
    sim::SystemClock clock;
    sim::Chip chip(clock);
    BNO055 imu(std::make_unique<sim::ChipTransport>(chip));
    imu.setLogger([](LogLevel, std::string_view) {});
    ASSERT_TRUE(imu.begin(OpMode::AMG));
    auto stream = imu.openStream(0.2);
    ASSERT_TRUE(stream);
    EXPECT_FALSE(imu.openStream(10.0)) << "the reader already runs";
    EXPECT_FALSE(imu.startAsyncReading(10.0, [](const BNO055::AllData&) {}));

    pollfd p{stream->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the first sample
    const auto first = stream->pop(0ns);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 0u);
    EXPECT_FALSE(readable(stream->fd())) << "readable with nothing waiting";
    EXPECT_FALSE(stream->pop(0ns));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(stream->pop(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
    EXPECT_FALSE(stream->ended());

    // A pop that waits without limit returns when the reader stops.
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        imu.stopAsyncReading();
    });
    EXPECT_FALSE(stream->pop(-1ns));
    stopper.join();
    EXPECT_TRUE(stream->ended());
    EXPECT_TRUE(readable(stream->fd()));
    EXPECT_TRUE(imu.openStream(0.2)) << "the stream no longer holds the reader";
}

// In a child of fork() the readers feeding the streams stayed in the parent: there the streams
// have ended, what was queued is still taken, and close() and the handle's teardown return. The
// child's descriptors are its own: the parent's stay as its readers left them.
TEST(Streams, HaveEndedInAChildOfForkAndLeaveTheParentsAlone) {
    // Real time: readers at 0.001 Hz deliver once at the start, then not for a quarter of an hour.
    sim::SystemClock clock;
    sim::Chip chip(clock);
    auto imu = std::make_unique<BNO055>(std::make_unique<sim::ChipTransport>(chip));
    imu->setLogger([](LogLevel, std::string_view) {});
    ASSERT_TRUE(imu->begin(OpMode::AMG));
    auto all = imu->openStream(0.001);
    auto raw = imu->openRawStream(0.001);
    ASSERT_TRUE(all && raw);
    pollfd p[] = {{all->fd(), POLLIN, 0}, {raw->fd(), POLLIN, 0}};
    ASSERT_TRUE(eventually([&] { return ::poll(p, 2, 0) == 2; }));
    ASSERT_TRUE(all->pop(0ns));  // the raw stream keeps its sample
    ASSERT_FALSE(readable(all->fd()));

    const std::optional<int> status = exitStatusOfChild(20s, [&] {
        if (!readable(all->fd()) || !all->ended()) return 1;
        if (all->pop(-1ns)) return 2;  // ended and empty: no wait
        all->close();
        if (!raw->pop(0ns) || raw->pop(-1ns) || !raw->ended()) return 3;
        imu.reset();
        raw->close();
        return 0;
    });
    EXPECT_EQ(status, std::optional<int>(0)) << "the child failed a check or did not exit in time";
    EXPECT_FALSE(readable(all->fd())) << "the child signalled the parent's descriptor";
    EXPECT_FALSE(all->ended());
    ASSERT_TRUE(raw->pop(0ns));
    EXPECT_FALSE(readable(raw->fd()));
    imu->stopAsyncReading();
    EXPECT_TRUE(all->ended() && readable(all->fd()));
}

// The stream and its handle in every order of teardown: nothing dangles (the sanitizer builds
// run this too), the stream ends, and a stream destroyed first stops its reader.
TEST(Streams, SurviveTheirHandleAndStopTheReaderWhenDestroyedFirst) {
    enum Order { StreamFirst, HandleFirst, HandleMovedOver, ReaderStopped };
    for (Order order : {StreamFirst, HandleFirst, HandleMovedOver, ReaderStopped}) {
        SCOPED_TRACE(order);
        SimBench bench(quickBootChip());
        auto imu = std::make_unique<BNO055>(std::make_unique<sim::ChipTransport>(bench.chip));
        imu->setLogger(bench.logger());
        ASSERT_TRUE(imu->begin(OpMode::NDOF));
        auto stream = imu->openStream(0);  // back to back
        ASSERT_TRUE(stream);
        ASSERT_TRUE(eventually([&] { return stream->dropped() > 0; }));
        switch (order) {
            case StreamFirst: {
                stream.reset();
                bench.takeMessages();
                // The reader has stopped: it starts again, with a plain callback.
                std::atomic<int> calls{0};
                ASSERT_TRUE(imu->startAsyncReading(0, [&](const BNO055::AllData&) { ++calls; }));
                ASSERT_TRUE(eventually([&] { return calls > 3; }));
                imu.reset();
                break;
            }
            case HandleFirst: imu.reset(); break;
            case HandleMovedOver:
                *imu = BNO055(std::make_unique<sim::ChipTransport>(bench.chip));
                break;
            case ReaderStopped: imu->stopAsyncReading(); break;
        }
        if (stream) {
            EXPECT_TRUE(stream->ended());
            std::vector<AllDataSample> left;
            stream->popAvailable(left);
            EXPECT_FALSE(left.empty()) << "queued samples stay poppable";
            EXPECT_FALSE(stream->pop(-1ns));
            stream->close();
            stream->close();
        }
    }
}

// Streams opened, closed and destroyed from several threads at once, while another thread stops
// the reader under them: every open that is granted runs one reader thread, every close returns
// once that stream has ended, and nothing is joined twice.
TEST(Streams, MayBeOpenedAndClosedFromSeveralThreadsAtOnce) {
    StreamBench bench;
    bench.takeMessages();
    constexpr int kThreads = 4;
    std::atomic<int> opened{0}, endedAfterClose{0}, closed{0};
    withinTime(60s, "streams from several threads", [&] {
        std::atomic<int> waiting{kThreads + 1};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                --waiting;
                while (waiting > 0)
                    std::this_thread::yield();
                for (int n = 0; n < 500; ++n) {
                    auto stream = (n + i) % 2 ? bench.imu.openStream(200) : bench.imu.openStream(0);
                    if (!stream) continue;
                    ++opened;
                    (void)stream->pop(0ns);
                    if (n % 3 != 0) {
                        stream->close();
                        ++closed;
                        endedAfterClose += stream->ended();
                    }
                }  // the others close as they are destroyed
            });
        }
        threads.emplace_back([&] {
            --waiting;
            while (waiting > 0)
                std::this_thread::yield();
            for (int n = 0; n < 50; ++n) {
                bench.imu.stopAsyncReading();
                std::this_thread::yield();
            }
        });
        for (std::thread& t : threads)
            t.join();
    });
    EXPECT_GT(opened, 0);
    EXPECT_EQ(endedAfterClose, closed);
    size_t starts = 0, stops = 0;
    for (const Message& m : bench.takeMessages()) {
        starts += m.text == "Starting background async reading thread...";
        stops += m.text == "Background async reading thread stopped.";
    }
    EXPECT_EQ(starts, size_t(opened.load()));
    EXPECT_EQ(stops, size_t(opened.load()));
    EXPECT_TRUE(bench.imu.openStream(100)) << "the reader starts again";
}

// --- batches -----------------------------------------------------------------------------

namespace {

// Holds the reader before each cycle's wait, that is after each sample, until the test lets it
// on: the test decides how many samples a stream gets and when. A reader asked to stop passes.
class ReaderGate {
  public:
    ReaderGate(sim::VirtualClock& time, const std::atomic<bool>& running)
        : clock_(time), running_(running) {
        clock_.setHook([this](Micros) { hold(); });
    }

    // Waits until the reader has delivered `n` samples in all and is held after the last.
    void waitForSamples(size_t n) {
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return held_ >= n;
        })) << "the reader did not deliver "
            << n << " samples";
    }
    void allow(size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            permits_ += n;
        }
        wake_.notify_all();
    }

  private:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        while (permits_ == 0 && running_.load())  // a stop does not notify: look now and then
            wake_.wait_for(lock, 1ms);
        if (permits_ > 0) --permits_;
    }

    HookedClock clock_;
    const std::atomic<bool>& running_;
    std::mutex mutex_;
    std::condition_variable wake_;
    size_t held_ = 0;
    size_t permits_ = 0;
};

// How often the calling thread has blocked (voluntary context switches).
long timesBlocked() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A stream call on a thread of its own, so that the test acts while it waits.
class OnThread {
  public:
    explicit OnThread(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
              const long before = timesBlocked();
              body();
              blocked = timesBlocked() - before;
          }) {}
    ~OnThread() {
        if (thread_.joinable()) thread_.join();
    }

    // Waits until the call sleeps: the stream's waits are all it blocks on.
    void waitUntilAsleep() {
        ASSERT_TRUE(eventually([&] { return state() == 'S'; })) << "the call never slept";
    }
    void join() { thread_.join(); }

    long blocked = 0;  // times the call blocked, once joined

  private:
    char state() {
        if (tid_ == 0) return '?';
        std::ifstream in("/proc/self/task/" + std::to_string(tid_.load()) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        const size_t name = stat.rfind(')');
        return name == std::string::npos || name + 2 >= stat.size() ? '?' : stat[name + 2];
    }

    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

template <class Sample>
std::vector<uint64_t> sequences(const std::vector<Sample>& samples) {
    std::vector<uint64_t> out;
    for (const auto& s : samples)
        out.push_back(s.sequence);
    return out;
}

}  // namespace

// The samples queued while a batch waits out its latency do not wake it: it wakes once, when
// the queue is full (waiting on would only drop samples), and takes them all. Samples already
// waiting when it is called are taken at once.
TEST(StreamBatches, TakeTheSamplesOfTheLatencyWaitWithOneWakeUp) {
    StreamBench bench;
    ReaderGate gate(bench.clock, ImplAccess::state(bench.imu).asyncReader.running);
    auto stream = bench.imu.openStream(100.0, 6);
    ASSERT_TRUE(stream);
    gate.waitForSamples(1);
    withinTime(60s, "batches with an hour of latency", [&] {
        std::vector<AllDataSample> first;
        EXPECT_EQ(stream->popBatch(first, 10, -1ns, 1h), 1u) << "a waiting sample is taken at once";

        std::vector<AllDataSample> got;
        size_t taken = 0;
        OnThread call([&] { taken = stream->popBatch(got, SIZE_MAX, -1ns, 1h); });
        for (size_t i = 1; i <= 6; ++i) {
            call.waitUntilAsleep();
            gate.allow(1);
            gate.waitForSamples(1 + i);
        }
        call.join();
        EXPECT_EQ(taken, 6u);
        EXPECT_THAT(sequences(got), ElementsAreArray({1u, 2u, 3u, 4u, 5u, 6u}));
        for (const AllDataSample& s : got)
            EXPECT_EQ(s.missed, 0u);
        EXPECT_EQ(stream->dropped(), 0u);
        EXPECT_LE(call.blocked, 2) << "woken for each sample (at most one more for the lock)";
    });
}

// However the stream ends during the latency wait, the batch returns at once with what was
// queued before the end; an ended, empty stream then returns nothing without waiting.
TEST(StreamBatches, ReturnWhatWasQueuedAsSoonAsTheStreamEnds) {
    enum End { Closed, ReaderStopped, HandleDestroyed };
    for (End end : {Closed, ReaderStopped, HandleDestroyed}) {
        SCOPED_TRACE(end);
        SimBench bench(quickBootChip());
        auto imu = std::make_unique<BNO055>(std::make_unique<sim::ChipTransport>(bench.chip));
        imu->setLogger(bench.logger());
        ASSERT_TRUE(imu->begin(OpMode::AMG));
        ReaderGate gate(bench.clock, ImplAccess::state(*imu).rawReader.running);
        auto stream = imu->openRawStream(100.0, 64);
        ASSERT_TRUE(stream);
        gate.waitForSamples(1);
        ASSERT_TRUE(stream->pop(0ns));
        withinTime(60s, "a batch with an hour of latency", [&] {
            std::vector<RawSample> got;
            size_t taken = 0;
            OnThread call([&] { taken = stream->popBatch(got, 10, -1ns, 1h); });
            call.waitUntilAsleep();
            gate.allow(3);
            gate.waitForSamples(4);
            switch (end) {
                case Closed: stream->close(); break;
                case ReaderStopped: imu->stopRawAsyncReading(); break;
                case HandleDestroyed: imu.reset(); break;
            }
            call.join();
            EXPECT_EQ(taken, 3u);
            EXPECT_THAT(sequences(got), ElementsAreArray({1u, 2u, 3u}));
            EXPECT_TRUE(stream->ended());
            std::vector<RawSample> none;
            EXPECT_EQ(stream->popBatch(none, 10, -1ns, 1h), 0u);
            EXPECT_TRUE(none.empty());
        });
    }
}

// Without latency a batch wakes for the first sample, as pop() does, and takes what is there.
// After a latency wait in which nothing came, it waits for the first sample the same way.
TEST(StreamBatches, WithoutLatencyOrAfterAnEmptyLatencyWaitWakeForTheFirstSample) {
    for (std::chrono::nanoseconds latency : {0ns, -1ns, std::chrono::nanoseconds(2ms)}) {
        SCOPED_TRACE(latency.count());
        StreamBench bench;
        ReaderGate gate(bench.clock, ImplAccess::state(bench.imu).rawReader.running);
        auto stream = bench.imu.openRawStream(100.0, 64);
        ASSERT_TRUE(stream);
        gate.waitForSamples(1);
        ASSERT_TRUE(stream->pop(0ns));
        withinTime(60s, "a batch waiting for its first sample", [&] {
            std::vector<RawSample> got;
            size_t taken = 0;
            OnThread call([&] { taken = stream->popBatch(got, 10, -1ns, latency); });
            call.waitUntilAsleep();
            std::this_thread::sleep_for(5ms);  // past a latency wait, whatever the machine
            gate.allow(1);
            call.join();
            EXPECT_EQ(taken, 1u);
            EXPECT_THAT(sequences(got), ElementsAreArray({1u}));
        });
    }
}

// The time-out bounds the whole call, latency included; zero waits for nothing, and one past
// the clock's range is no limit. A batch takes at most `max` and leaves the rest queued.
TEST(StreamBatches, KeepToTheTimeOutAndTakeAtMostMax) {
    StreamBench bench;
    ReaderGate gate(bench.clock, ImplAccess::state(bench.imu).rawReader.running);
    auto stream = bench.imu.openRawStream(100.0, 64);
    ASSERT_TRUE(stream);
    gate.waitForSamples(1);
    withinTime(60s, "batches with an hour of latency", [&] {
        std::vector<RawSample> got;
        EXPECT_EQ(stream->popBatch(got, 0, -1ns, 1h), 0u) << "no room: no wait";
        EXPECT_EQ(stream->popBatch(got, 1, 0ns, 1h), 1u);
        EXPECT_EQ(stream->popBatch(got, 10, 0ns, 1h), 0u);
        EXPECT_EQ(stream->popBatch(got, 10, 20ms, 1h), 0u);
        EXPECT_FALSE(stream->ended());

        for (auto forever : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(-1)}) {
            gate.allow(4);
            gate.waitForSamples(got.size() + 4);
            EXPECT_EQ(stream->popBatch(got, 3, forever, 1h), 3u) << "queued: at once";
            EXPECT_EQ(stream->popBatch(got, 3, forever, forever), 1u);
            size_t taken = 0;
            OnThread batch([&] { taken = stream->popBatch(got, 10, forever, 0ns); });
            batch.waitUntilAsleep();
            gate.allow(1);
            batch.join();
            EXPECT_EQ(taken, 1u);
            // pop() takes the same time-outs.
            std::optional<RawSample> popped;
            OnThread pop([&] { popped = stream->pop(forever); });
            pop.waitUntilAsleep();
            gate.allow(1);
            pop.join();
            ASSERT_TRUE(popped);
            got.push_back(*popped);
        }
        std::vector<uint64_t> expected(got.size());
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(sequences(got), expected);
    });
}

// --- reader thread options ---------------------------------------------------------------

namespace {

// What a reader thread finds about itself.
struct ThreadSettings {
    int policy = -1;
    int priority = -1;
    long slackNs = -1;
    int cpus = -1;        // CPUs allowed
    bool onCpu0 = false;  // CPU 0 among them
};

ThreadSettings ownSettings() {
    ThreadSettings s;
    s.policy = ::sched_getscheduler(0);
    sched_param param{};
    ::sched_getparam(0, &param);
    s.priority = param.sched_priority;
    s.slackNs = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        s.cpus = CPU_COUNT(&set);
        s.onCpu0 = CPU_ISSET(0, &set);
    }
    return s;
}

// The settings of the raw reader's thread, as seen from its first callback.
ThreadSettings readerSettings(BNO055& imu) {
    std::mutex mutex;
    std::optional<ThreadSettings> seen;
    EXPECT_TRUE(imu.startRawAsyncReading(100.0, [&](const RawSample&) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!seen) seen = ownSettings();
    }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.has_value();
    }));
    imu.stopRawAsyncReading();
    return seen.value_or(ThreadSettings{});
}

bool fifoAllowed() {
    ThreadSettings s;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        s.policy = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    });
    probe.join();
    return s.policy == 0;
}

}  // namespace

TEST(ReaderOptions, DefaultsAreTheNormalSchedulerWithATightTimerSlack) {
    StreamBench bench;
    const ThreadSettings s = readerSettings(bench.imu);
    EXPECT_EQ(s.policy, SCHED_OTHER);
    EXPECT_EQ(s.slackNs, 1000);
    EXPECT_EQ(bench.countMessagesContaining("options not applied"), 0u);
    bench.imu.setReaderOptions({0, -1, 2500});
    EXPECT_EQ(readerSettings(bench.imu).slackNs, 2500);
    // Timer slack 0 is the process default, which the calling thread has.
    bench.imu.setReaderOptions({0, -1, 0});
    EXPECT_EQ(readerSettings(bench.imu).slackNs, ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

TEST(ReaderOptions, AreAppliedInsideTheReaderThread) {
    if (!fifoAllowed()) GTEST_SKIP() << "this process may not use SCHED_FIFO";
    StreamBench bench;
    bench.imu.setReaderOptions({20, 0, 2500});
    const ThreadSettings s = readerSettings(bench.imu);
    EXPECT_EQ(s.policy, SCHED_FIFO);
    EXPECT_EQ(s.priority, 20);
    // Recent kernels give real-time threads no timer slack at all.
    EXPECT_TRUE(s.slackNs == 2500 || s.slackNs == 0) << s.slackNs;
    EXPECT_EQ(s.cpus, 1);
    EXPECT_TRUE(s.onCpu0);
    EXPECT_EQ(bench.countMessagesContaining("options not applied"), 0u);
    // The calling thread keeps its own.
    EXPECT_NE(ownSettings().policy, SCHED_FIFO);
}

namespace {

// The child's part: 0 when the reader ran without the refused options and said so once per
// start; otherwise what went wrong. The handle is gone (its threads joined) when it returns.
int runWithoutPrivileges() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_RTPRIO, &none);
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    StreamBench bench;
    bench.imu.setReaderOptions({10, 100000, -1});  // a CPU beyond any CPU set too
    const ThreadSettings s = readerSettings(bench.imu);
    auto stream = bench.imu.openRawStream(100.0);
    const bool delivered = stream && stream->pop(5s).has_value();
    stream.reset();
    const auto messages = bench.takeMessages();
    size_t warnings = 0, exact = 0;
    for (const Message& m : messages) {
        if (m.text.find("options not applied") == std::string::npos) continue;
        ++warnings;
        exact += m.level == LogLevel::Warning &&
                 m.text ==
                     "Reader thread options not applied (CPU 100000: Invalid argument; "
                     "SCHED_FIFO priority 10: Operation not permitted); the reader runs "
                     "without them";
    }
    if (s.policy != SCHED_OTHER || s.slackNs != 1000) return 11;
    if (!delivered) return 12;
    if (warnings != 2 || exact != 2) return 13;  // one per start: two starts
    return 0;
}

}  // namespace

// Without CAP_SYS_NICE and with `ulimit -r` 0 a process may not use SCHED_FIFO: the reader runs
// with the normal scheduler, says so once, and delivers. Checked in a child that gave up root.
TEST(ReaderOptions, WhatTheProcessMayNotUseIsLeftOutWithOneWarning) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(runWithoutPrivileges());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: could not drop root, 11: settings, 12: no sample, 13: warnings";
}
