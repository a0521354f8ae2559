// The device handle: construction, logging, teardown order and moves.
#include "src/impl.hpp"

#include "tests/support/recording_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>
#include <utility>

using namespace orvane;
using orvane::test::CallLog;
using orvane::test::RecordingTransport;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Returns a prvalue, which C++17 builds straight into the caller's variable, so Impl needs no copy
// or move here. The null last argument means no custom transport.
Impl makeI2cImpl(std::string_view device = "/dev/i2c-1") {
    return Impl(BusType::I2C, BNO055::UARTConfig{}, 0x28, device, nullptr);
}

// The log is shared with the transport, so it outlives the Impl: a test can reset the returned
// pointer and then read what teardown recorded.
std::unique_ptr<Impl> makeTransportImpl(std::shared_ptr<CallLog> log) {
    return std::make_unique<Impl>(BusType::I2C, BNO055::UARTConfig{}, 0, "",
                                  std::make_unique<RecordingTransport>(std::move(log)));
}

// Whether code outside the class can name T::Impl (access is checked during substitution).
template <class T, class = void>
struct NamesItsState : std::false_type {};
// Chosen only if T::Impl can be named from here. A private Impl makes the substitution fail, which
// drops this specialization without an error and leaves the false primary template. A class with
// no Impl at all gives false too.
template <class T>
struct NamesItsState<T, std::void_t<typename T::Impl>> : std::true_type {};

}  // namespace

TEST(Construction, TheHandlesStateIsPrivate) {
    EXPECT_FALSE(NamesItsState<BNO055>::value);
}

TEST(Log, WithoutALoggerWritesOneTaggedLineToStandardError) {
    struct Case {
        LogLevel level;
        const char* line;
    };
    // The last case casts a number to LogLevel to reach the fallback; two spaces then stand where
    // the tag would be.
    const Case cases[] = {
        {LogLevel::Debug, "[orvane::BNO055] [DEBUG] message\n"},
        {LogLevel::Info, "[orvane::BNO055] [INFO] message\n"},
        {LogLevel::Warning, "[orvane::BNO055] [WARNING] message\n"},
        {LogLevel::Error, "[orvane::BNO055] [ERROR] message\n"},
        {static_cast<LogLevel>(9), "[orvane::BNO055]  message\n"},  // unknown level: empty tag
    };
    Impl impl = makeI2cImpl();
    for (const Case& c : cases) {
        // Capture restarts for each case, so every comparison sees the output of one log call.
        testing::internal::CaptureStderr();
        impl.log(c.level, "message");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST(Log, ALoggerGetsTheBareMessageAndAnEmptyOneRestoresStandardError) {
    Impl impl = makeI2cImpl();
    std::vector<std::pair<LogLevel, std::string>> got;
    impl.logger = [&](LogLevel level, std::string_view message) {
        // The view is copied into a string because its characters need not outlive the call.
        got.emplace_back(level, std::string(message));
    };

    testing::internal::CaptureStderr();
    impl.log(LogLevel::Error, "Failed to set I2C slave address");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, LogLevel::Error);
    EXPECT_EQ(got[0].second, "Failed to set I2C slave address");

    impl.logger = nullptr;
    testing::internal::CaptureStderr();
    impl.log(LogLevel::Warning, "back on stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[orvane::BNO055] [WARNING] back on stderr\n");
    // Still one entry: the second message went to stderr alone, not to the old logger as well.
    EXPECT_EQ(got.size(), 1u);
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
    Impl impl = makeI2cImpl();
    constexpr int kThreads = 4, kLines = 300;
    std::set<std::string> expected;
    std::vector<std::string> messages;
    for (int t = 0; t < kThreads; ++t) {
        // Long, distinct messages make a mid-line interleaving visible.
        messages.push_back("thread " + std::to_string(t) + " " + std::string(200, char('a' + t)));
        // Stored without the newline, since std::getline strips it before the lookup below.
        expected.insert("[orvane::BNO055] [INFO] " + messages.back());
    }

    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. The messages are
        // only read from here on, so sharing them needs no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                impl.log(LogLevel::Info, messages[t]);
        });
    }
    for (auto& th : threads)
        th.join();
    std::istringstream captured(testing::internal::GetCapturedStderr());

    int lines = 0;
    for (std::string line; std::getline(captured, line); ++lines) {
        ASSERT_TRUE(expected.count(line)) << "torn line: " << line.substr(0, 80);
    }
    // 4 threads of 300 lines make 1200. The set lookup alone would not notice lost lines.
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST(Construction, TouchesNoBusAndPrintsNothing) {
    auto log = std::make_shared<CallLog>();
    // Capture spans the inner scope, so it covers the handles' destructors as well as their
    // constructors.
    testing::internal::CaptureStderr();
    {
        BNO055 missing(0x28, "/dev/i2c-does-not-exist");
        BNO055 serial(BNO055::UARTConfig{"/dev/ttyDoesNotExist", 9600, 0.1, true});
        BNO055 custom(std::make_unique<RecordingTransport>(log));
        EXPECT_THAT(log->snapshot(), IsEmpty());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A bus that was never opened is not closed: the transport is only destroyed.
    EXPECT_THAT(log->snapshot(), ElementsAre("~Transport"));
}

TEST(Construction, SetsTheBusSettingsOfEachKind) {
    Impl i2c = makeI2cImpl("/dev/i2c-3");
    EXPECT_EQ(i2c.busType, BusType::I2C);
    EXPECT_EQ(i2c.i2cAddress, 0x28);
    EXPECT_EQ(i2c.i2cDevice, "/dev/i2c-3");
    EXPECT_EQ(i2c.fd, -1);
    // makeI2cImpl passes a default UARTConfig, so this is that struct's own default port.
    EXPECT_EQ(i2c.uartConfig.port, "/dev/ttyUSB0");
    EXPECT_EQ(i2c.currentMode.load(), OpMode::Config);
    EXPECT_EQ(i2c.axisRemap.load(), 0x24);
    EXPECT_EQ(i2c.axisSign.load(), 0x00);
    EXPECT_EQ(i2c.asyncReader.rate, 50.0);
    EXPECT_EQ(i2c.rawReader.rate, 100.0);
    EXPECT_EQ(i2c.irqReader.line.pin, -1);
    EXPECT_FALSE(i2c.irqReader.line.value.valid());

    auto log = std::make_shared<CallLog>();
    auto custom = makeTransportImpl(log);
    EXPECT_EQ(custom->busType, BusType::I2C);  // a transport handle still says I2C
    EXPECT_TRUE(custom->i2cDevice.empty());
}

TEST(Teardown, StopsAsyncThenRawThenInterruptReaderThenClosesTheBus) {
    auto log = std::make_shared<CallLog>();
    auto impl = makeTransportImpl(log);
    // Without this open, teardown would have no bus to close and "close" would be missing from the
    // expected log.
    ASSERT_TRUE(impl->open_i2c());

    // Stand-in reader threads that run until their flag drops, as every reader does.
    auto run = [&](auto& reader, std::string name) {
        // Set before the thread starts; otherwise its loop could see false and log "stopped"
        // before teardown began.
        reader.running = true;
        reader.thread = std::thread([&reader, log, name] {
            while (reader.running)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            log->add(name + " stopped");
        });
    };
    run(impl->asyncReader, "async");
    run(impl->rawReader, "raw");
    run(impl->irqReader, "irq");

    // Each thread logs only after its own flag drops, so the fixed order below needs each reader
    // joined before the next is told to stop.
    impl.reset();
    EXPECT_THAT(log->snapshot(), ElementsAre("open", "async stopped", "raw stopped", "irq stopped",
                                             "close", "~Transport"));
}

TEST(Teardown, JoinsAReaderThatEndedOnItsOwn) {
    auto log = std::make_shared<CallLog>();
    auto impl = makeTransportImpl(log);
    impl->irqReader.running = true;
    // A finished std::thread stays joinable until joined, and destroying a joinable one calls
    // std::terminate. Teardown must therefore join even when running is already false.
    impl->irqReader.thread = std::thread([&] { impl->irqReader.running = false; });
    while (impl->irqReader.running)
        std::this_thread::yield();

    impl.reset();  // must neither hang nor meet a joinable thread
    EXPECT_THAT(log->snapshot(), ElementsAre("~Transport"));
}

TEST(Move, ConstructionTakesTheStateAndLeavesTheSourceEmpty) {
    auto log = std::make_shared<CallLog>();
    auto a = std::make_unique<BNO055>(std::make_unique<RecordingTransport>(log));
    BNO055 b(std::move(*a));
    a.reset();  // destroying the moved-from handle has no effect
    // An empty log shows the transport is still alive, now held by b; its destructor would have
    // added "~Transport".
    EXPECT_THAT(log->snapshot(), IsEmpty());
}

TEST(Move, AssignmentTearsDownTheStateItHeldBefore) {
    auto oldLog = std::make_shared<CallLog>();
    auto newLog = std::make_shared<CallLog>();
    BNO055 target(std::make_unique<RecordingTransport>(oldLog));
    auto source = std::make_unique<BNO055>(std::make_unique<RecordingTransport>(newLog));

    target = std::move(*source);
    // The old transport goes during the assignment itself, not when target leaves scope.
    EXPECT_THAT(oldLog->snapshot(), ElementsAre("~Transport"));
    source.reset();
    EXPECT_THAT(newLog->snapshot(), IsEmpty());  // now owned by target

    BNO055& alias = target;
    // Releasing the held state before taking the new one would destroy the transport here and show
    // up in newLog.
    target = std::move(alias);  // self-assignment leaves the handle as it was
    EXPECT_THAT(newLog->snapshot(), IsEmpty());
}
