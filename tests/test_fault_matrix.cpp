// Faults on every bus, with a reader streaming and another thread reconfiguring the chip: no
// crash, no hang, no torn frame, counters that account for the faults, and a chip that holds
// the recorded configuration once it has recovered.
//
// Built twice: without FAULTS_OVER_I2C_DEV for the in-process transport and the serial
// pseudo-terminal, with it (under umockdev-wrapper) for the i2c-dev interface.
#include "sim/chip.hpp"
#include "sim/transport.hpp"
#include "sim/uart_pty.hpp"
#include "sim/virtual_clock.hpp"
#ifdef FAULTS_OVER_I2C_DEV
#include "sim/i2c_dev.hpp"
#include "tests/support/umockdev.hpp"
#endif
#include "tests/support/eventually.hpp"

#include <orvane/bno055.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

enum class Bus { Transport, Serial, I2cDev };

const char* name(Bus bus) {
    switch (bus) {
        case Bus::Transport: return "transport";
        case Bus::Serial: return "serial";
        case Bus::I2cDev: return "i2c-dev";
    }
    return "?";
}

// A simulated chip on one bus with a handle on it. The serial and i2c-dev paths wait in real
// system calls, so they run on the real clock; the transport runs on the virtual clock, where
// even a 3 s outage passes in milliseconds.
class Rig {
  public:
    explicit Rig(Bus bus) : bus_(bus), chip_(clock(), options()) {
        switch (bus) {
            case Bus::Transport: {
                auto t = std::make_unique<sim::ChipTransport>(chip_);
                transport_ = t.get();
                imu_ = std::make_unique<BNO055>(std::move(t));
                break;
            }
            case Bus::Serial: {
                pty_ = std::make_unique<sim::UartPty>(chip_);
                BNO055::UARTConfig config;
                config.port = pty_->portPath();
                imu_ = std::make_unique<BNO055>(config);
                break;
            }
            case Bus::I2cDev:
#ifdef FAULTS_OVER_I2C_DEV
                i2c_ = std::make_unique<sim::I2cDevBus>(chip_);
                imu_ = std::make_unique<BNO055>(0x28, i2c_->devicePath());
#endif
                break;
        }
        imu_->setLogger([](LogLevel, std::string_view) {});
    }

    ~Rig() {
        imu_.reset();
    }

    bool virtualTime() const {
        return bus_ == Bus::Transport;
    }
    detail::Clock& clock() {
        return virtualTime() ? static_cast<detail::Clock&>(virtual_) : real_;
    }
    detail::Micros now() {
        return clock().now();
    }
    sim::Chip& chip() {
        return chip_;
    }
    BNO055& imu() {
        return *imu_;
    }
    sim::ChipTransport* transport() {
        return transport_;
    }
    sim::UartPty* pty() {
        return pty_.get();
    }

    // Waits `d` on the rig's clock: real time, or until the threads' own waits have moved the
    // virtual clock that far.
    void pass(detail::Micros d) {
        const detail::Micros until = now() + d;
        while (now() < until)
            std::this_thread::sleep_for(virtualTime() ? 100us : 1ms);
    }

  private:
    static sim::ChipOptions options() {
        sim::ChipOptions o;
        o.seed = 42;
        return o;
    }

    Bus bus_;
    sim::VirtualClock virtual_;
    sim::SystemClock real_;
    sim::ScopedDriverClock installed_{virtualTime() ? static_cast<detail::Clock&>(virtual_)
                                                    : static_cast<detail::Clock&>(real_)};
    sim::Chip chip_;
    sim::ChipTransport* transport_ = nullptr;
    std::unique_ptr<sim::UartPty> pty_;
#ifdef FAULTS_OVER_I2C_DEV
    std::unique_ptr<sim::I2cDevBus> i2c_;
#endif
    std::unique_ptr<BNO055> imu_;
};

struct Fault {
    const char* name;
    std::function<void(Rig&)> inject;
    std::function<void(Rig&)> lift;
    bool corrupts = false;  // delivered frames may differ from every sample (no checksum on I2C)
    bool failsExchanges = false;  // answers go wrong on the line, not in the chip
    bool overRuns = false;        // requests answered "bus over-run", sent again
};

// The recorded configuration the reconfiguring thread settles on.
const AxisMapConfig kRemap = AxisMapConfig::P3;
const AxisMapSign kSign = AxisMapSign::P3;
std::array<uint8_t, 22> offsets() {
    std::array<uint8_t, 22> o;
    for (size_t i = 0; i < o.size(); ++i)
        o[i] = static_cast<uint8_t>(0x30 + i);
    return o;
}

// Does `d` decode one of the samples the chip showed in [first, last]? Configuration mode's
// zeros (and a reset chip's) are no sample. The chip presents the samples with the placement it
// holds: its own, then the recorded one, set in two steps (remap, then signs).
bool matchesASample(const BNO055::AllData& d, uint64_t first, uint64_t last) {
    const uint8_t remap = static_cast<uint8_t>(kRemap), sign = static_cast<uint8_t>(kSign);
    const sim::Presentation placements[] = {
        {0x00, 0x24, 0x00}, {0x00, remap, 0x00}, {0x00, remap, sign}};
    for (uint64_t k = first; k <= last; ++k) {
        for (const sim::Presentation& how : placements) {
            const sim::Sample s = sim::motionSample(k, sim::Motion::Turning, how);
            if (d.accel.x == s.acc[0] * 0.01f && d.accel.z == s.acc[2] * 0.01f &&
                d.gyro.y == s.gyr[1] * static_cast<float>(3.14159265358979323846 / 2880.0) &&
                d.quat.w == s.qua[0] / 16384.0f && d.quat.z == s.qua[3] / 16384.0f &&
                d.gravity.y == s.grv[1] * 0.01f && d.temp == s.temp) {
                return true;
            }
        }
    }
    return false;
}

std::vector<Fault> faults(Bus bus) {
    auto rate = [](double p) {
        return [p](Rig& r) {
            r.chip().setFailureRate(p);
            r.pass(1s);
        };
    };
    auto clearRate = [](Rig& r) { r.chip().setFailureRate(0); };
    auto outage = [](detail::Micros d) {
        return [d](Rig& r) {
            r.chip().setAbsent(true);
            r.pass(d);
            r.chip().setAbsent(false);
        };
    };
    auto nothing = [](Rig&) {};
    std::vector<Fault> rows = {
        {"1% transient failures", rate(0.01), clearRate},
        {"10% transient failures", rate(0.10), clearRate},
        {"100 ms outage", outage(100ms), nothing},
        {"3 s outage", outage(3s), nothing},
        {"spontaneous chip reset", [](Rig& r) { r.chip().resetNow(); }, nothing},
        {"corrupted read bytes",
         [](Rig& r) {
             r.chip().setCorruptionRate(0.02);
             r.pass(1s);
         },
         [](Rig& r) { r.chip().setCorruptionRate(0); }, true},
    };
    if (bus == Bus::Transport) {
        rows.push_back({"the bus disappearing and coming back",
                        [](Rig& r) {
                            r.transport()->setOpenable(false);
                            r.chip().setAbsent(true);  // an open handle to a gone node fails too
                            r.pass(2s);
                            r.chip().setAbsent(false);
                            r.transport()->setOpenable(true);
                        },
                        nothing});
    }
    if (bus == Bus::Serial) {
        auto answers = [](sim::AnswerFault f, unsigned n, int param) {
            return [=](Rig& r) { r.pty()->inject(f, n, param); };
        };
        auto row = [&](const char* what, sim::AnswerFault f, unsigned n, int param) {
            rows.push_back({what, answers(f, n, param), nothing, false, true});
        };
        row("late answers", sim::AnswerFault::Late, 3, 150);
        row("garbage between frames", sim::AnswerFault::Garbage, 5, 3);
        row("truncated answers", sim::AnswerFault::Truncated, 5, 1);  // write answers too
        row("error status answers", sim::AnswerFault::ErrorStatus, 5, 0x02);
        rows.push_back({"bus over-runs", answers(sim::AnswerFault::OverRun, 5, 0), nothing, false,
                        false, true});
    }
    return rows;
}

void runRow(Bus bus, const Fault& fault) {
    SCOPED_TRACE(std::string(name(bus)) + ": " + fault.name);
    Rig rig(bus);
    BNO055& imu = rig.imu();
    ASSERT_TRUE(imu.begin(OpMode::NDOF));
    rig.chip().clearTransactions();  // the polls while the chip boots are no faults

    const uint64_t firstSample = rig.chip().currentSampleIndex();
    std::mutex mutex;
    std::vector<std::pair<BNO055::AllData, uint64_t>> delivered;  // with the sample shown then
    std::atomic<int> deliveries{0};
    ASSERT_TRUE(imu.startAsyncReading(100.0, [&](const BNO055::AllData& d) {
        std::lock_guard<std::mutex> lock(mutex);
        delivered.emplace_back(d, rig.chip().currentSampleIndex());
        ++deliveries;
    }));
    auto waitForDeliveries = [&](int more, std::chrono::seconds limit) {
        const int target = deliveries + more;
        return test::eventually([&] { return deliveries >= target; }, limit);
    };
    ASSERT_TRUE(waitForDeliveries(5, 10s));

    // Another thread reconfigures the chip while the fault is in force.
    std::atomic<bool> configured{false};
    std::thread reconfigure([&] {
        imu.setAxisRemap(kRemap);
        imu.setAxisSign(kSign);
        imu.setExtCrystalUse(true);
        imu.setSensorOffsets(offsets());
        imu.setMode(OpMode::NDOF);
        configured = true;
    });
    fault.inject(rig);
    fault.lift(rig);
    reconfigure.join();
    ASSERT_TRUE(configured);

    // The stream resumes: at most one readLen drop plus a reconnect (about 1 s of waits) after
    // the fault is lifted, plus the serial time-outs (0.1 s per failed exchange).
    EXPECT_TRUE(waitForDeliveries(20, 30s)) << "the stream did not resume";
    imu.stopAsyncReading();

    const Diagnostics diag = imu.getDiagnostics();
    size_t refused = 0;
    for (const sim::Transaction& t : rig.chip().transactions()) {
        refused += t.outcome == sim::Outcome::Failed || t.outcome == sim::Outcome::NoAnswer;
    }
    // Refused transactions and spoiled answers show as failed attempts (reconnect's own raw
    // polls are not counted, so the counters may stay below the refusals).
    const uint32_t counted = diag.read_failures + diag.write_failures;
    if (refused > 0 || fault.failsExchanges) {
        EXPECT_GT(counted, 0u) << refused << " refused transactions went uncounted";
    } else if (!fault.corrupts && bus != Bus::Serial) {
        // (On the serial line an answer that arrives after its real-time wait on a loaded
        // machine counts as a failure without any refusal.)
        EXPECT_EQ(counted, 0u);
    }

    // Over-runs are sent again, and only they are counted as such.
    EXPECT_EQ(diag.overruns_retried > 0, fault.overRuns) << diag.overruns_retried;

    if (!fault.corrupts) {
        std::lock_guard<std::mutex> lock(mutex);
        int torn = 0;
        std::ostringstream first;  // the first few, to tell what went wrong
        for (const auto& [d, shown] : delivered) {
            // The sample shown may have moved on by the time the callback runs.
            if (matchesASample(d, shown > 3 ? shown - 3 : 0, shown + 1) ||
                matchesASample(d, firstSample, shown)) {
                continue;
            }
            if (++torn <= 3) {
                first << "\n  shown " << shown << ": accel " << d.accel.x << " " << d.accel.y << " "
                      << d.accel.z << ", quat " << d.quat.w << " " << d.quat.x << " " << d.quat.y
                      << " " << d.quat.z << ", temp " << int(d.temp);
            }
        }
        EXPECT_EQ(torn, 0) << "of " << delivered.size() << " frames, from sample " << firstSample
                           << first.str();
    }

    // Whatever the fault did to the chip, a reconnect now restores what the handle recorded.
    rig.chip().failNext(3);
    EXPECT_EQ(imu.getMode(), OpMode::NDOF);
    EXPECT_EQ(rig.chip().effectiveMode(), OpMode::NDOF);
    EXPECT_EQ(rig.chip().peek(0, reg::AXIS_MAP_CONFIG), static_cast<uint8_t>(kRemap));
    EXPECT_EQ(rig.chip().peek(0, reg::AXIS_MAP_SIGN), static_cast<uint8_t>(kSign));
    EXPECT_EQ(rig.chip().peek(0, reg::SYS_TRIGGER), 0x80);
    EXPECT_EQ(rig.chip().offsets(), offsets());
}

}  // namespace

#ifdef FAULTS_OVER_I2C_DEV
using FaultMatrix = test::UmockdevTest;

TEST_F(FaultMatrix, I2cDev) {
    for (const Fault& f : faults(Bus::I2cDev))
        runRow(Bus::I2cDev, f);
}
#else
TEST(FaultMatrix, Transport) {
    for (const Fault& f : faults(Bus::Transport))
        runRow(Bus::Transport, f);
}

TEST(FaultMatrix, Serial) {
    for (const Fault& f : faults(Bus::Serial))
        runRow(Bus::Serial, f);
}
#endif
