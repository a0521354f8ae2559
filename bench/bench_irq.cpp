// Latency of the interrupt-driven reader: from an edge on the GPIO line to the entry of the
// callback with the data read after it (one 18-byte burst from the in-process simulated chip);
// and of the motion event reader ("motion_event_"): from the edge to the entry of the callback
// with the event, after its read of INT_STA (a source recorded there before each edge) and its
// release of the pin. In turns with them, a bare poll() on the same line ("bare_") shows what
// waking up costs here.
//
// Edges come from the kernel, as the reader's poll() sees them: in private mount and UTS
// namespaces a tmpfs over /sys/class holds a gpio tree whose gpio17/value links to
// /proc/sys/kernel/hostname, and every sethostname() raises POLLPRI on it once, re-armed by
// seek + read, just as a sysfs GPIO edge is. Needs root (or the right capabilities); where the
// namespaces are refused the result says so and the run still succeeds.
//
//   bench_irq [--edges N] [--quick]
#include "bench/bench_common.hpp"
#include "internal/unique_fd.hpp"

#include "sim/chip.hpp"
#include "sim/transport.hpp"

#include <orvane/bno055.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace orvane;
namespace fs = std::filesystem;

namespace {

constexpr int kPin = 17;
const fs::path kGpio = "/sys/class/gpio";
const fs::path kLine = "/proc/sys/kernel/hostname";

// Must run while the process has one thread: unshare() applies to the calling thread only.
// Empty on success, else why the fake line could not be set up.
std::string fakeGpioLine() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
        return std::string("private mount and UTS namespaces refused: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr) != 0) {
        return std::string("cannot mount a tmpfs over /sys/class: ") + std::strerror(errno);
    }
    std::error_code ec;
    const fs::path pin = kGpio / ("gpio" + std::to_string(kPin));
    fs::create_directories(pin, ec);
    for (const fs::path& file :
         {kGpio / "export", kGpio / "unexport", pin / "direction", pin / "edge"}) {
        std::ofstream(file).flush();
    }
    fs::create_symlink(kLine, pin / "value", ec);
    if (ec) return "cannot create the fake gpio tree: " + ec.message();
    return "";
}

// True once the reader holds the value file open.
bool lineOpen() {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == kLine) return true;
    }
    return false;
}

// Deliveries as the reader thread reports them: the entry time of each callback. The kernel
// keeps one host-name notification for all UTS namespaces, so a host name set anywhere else on
// the machine (another run of the GPIO tests, say) is an edge here too: a delivery is matched to
// an edge as the first one entered after it, and the others are counted apart.
class Deliveries {
  public:
    Deliveries() { entries_.reserve(1 << 16); }

    void arrived() {
        const int64_t t = bench::nowNs();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (entries_.size() < entries_.capacity()) entries_.push_back(t);
        }
        changed_.notify_all();
    }

    // The entry time of the first delivery at or after `edge`; nothing on time-out.
    std::optional<int64_t> after(int64_t edge, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<int64_t> found;
        changed_.wait_for(lock, limit, [&] {
            for (size_t i = scanned_; i < entries_.size(); ++i) {
                if (entries_[i] >= edge) {
                    found = entries_[i];
                    scanned_ = i + 1;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int64_t> entries_;
    size_t scanned_ = 0;
};

// A plain poll() on the line with nothing after it, in the same run: what waking up on an edge
// costs on this machine, so a slow figure can be told from a slow machine.
class BarePoller {
  public:
    explicit BarePoller(Deliveries& deliveries)
        : deliveries_(deliveries),
          fd_(::open((kGpio / ("gpio" + std::to_string(kPin)) / "value").c_str(),
                     O_RDONLY | O_CLOEXEC)) {
        if (!fd_.valid()) throw std::runtime_error("cannot open the line");
        arm();
        thread_ = std::thread([this] { run(); });
    }
    ~BarePoller() {
        running_.store(false);
        thread_.join();
    }
    BarePoller(const BarePoller&) = delete;
    BarePoller& operator=(const BarePoller&) = delete;

  private:
    void arm() {
        char level;
        ::lseek(fd_.get(), 0, SEEK_SET);
        (void)!::read(fd_.get(), &level, 1);
    }
    void run() {
        while (running_.load()) {
            pollfd p{fd_.get(), POLLPRI | POLLERR, 0};
            if (::poll(&p, 1, 100) > 0 && (p.revents & POLLPRI)) {
                deliveries_.arrived();
                arm();
            }
        }
    }

    Deliveries& deliveries_;
    orvane::UniqueFd fd_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Raises `count` edges 2 to 5 ms apart (out of step with any periodic activity), each after the
// previous one was delivered and after `beforeEach`, and adds each one's latency to `latencyUs`.
void raiseEdges(Deliveries& deliveries, int count, std::mt19937& rng, int& serial,
                std::vector<double>& latencyUs, const std::function<void()>& beforeEach = {}) {
    std::uniform_int_distribution<int> gapUs(2000, 5000);
    for (int i = 0; i < count; ++i) {
        if (beforeEach) beforeEach();
        const std::string name = "edge" + std::to_string(++serial);
        const int64_t edge = bench::nowNs();
        if (::sethostname(name.c_str(), name.size()) != 0) {
            bench::fail("bench_irq", std::string("sethostname: ") + std::strerror(errno));
        }
        const auto entered = deliveries.after(edge, std::chrono::seconds(2));
        if (!entered) bench::fail("bench_irq", "edge " + std::to_string(serial) + " was lost");
        latencyUs.push_back(static_cast<double>(*entered - edge) / 1000.0);
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(rng)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options(argc, argv);
    const bool quick = options.flag("--quick");
    const int edges = static_cast<int>(options.number("--edges", quick ? 10 : 2000));
    options.finish();
    if (edges < 1) bench::fail(argv[0], "--edges must be at least 1");

    if (const std::string refused = fakeGpioLine(); !refused.empty()) {
        bench::Json().text("skipped", refused).print();
        return 0;
    }

    sim::SystemClock clock;
    sim::Chip chip(clock);
    // A sensing chip: configuration mode has no outputs, and the reader delivers none.
    const uint8_t ndof = static_cast<uint8_t>(OpMode::NDOF);
    chip.write(reg::OPR_MODE, &ndof, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Blocks of edges for the driver's reader and for the bare poller in turn, so both see
    // the machine as it is during the run; only one of them is waiting on the line at a time.
    const int blocks = std::min(edges, quick ? 1 : 10);
    const int perBlock = edges / blocks;
    std::mt19937 rng(7);
    int serial = 0;
    size_t foreign = 0;
    std::vector<double> latencyUs, motionUs, bareUs;
    for (int block = 0; block < blocks; ++block) {
        {
            // A new handle each time: its transport is not open yet when the reader starts (on
            // an open custom transport the reader polls every 10 ms instead of waiting).
            BNO055 imu(std::make_unique<sim::ChipTransport>(chip));
            Deliveries deliveries;
            if (!imu.startInterruptDrivenReading(
                    kPin, [&deliveries](const BNO055::RawSensorData&) { deliveries.arrived(); })) {
                bench::fail(argv[0], "reader did not start");
            }
            const auto setupLimit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!lineOpen()) {
                if (std::chrono::steady_clock::now() > setupLimit) {
                    bench::fail(argv[0], "the reader never opened the line");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past its arming read
            raiseEdges(deliveries, perBlock, rng, serial, latencyUs);
            imu.stopInterruptDrivenReading();
            foreign += deliveries.count() - static_cast<size_t>(perBlock);
        }
        {
            // The motion event reader, on a chip that recorded any-motion before each edge: an
            // edge a foreign host name change raises finds INT_STA clear and calls nothing.
            BNO055 imu(std::make_unique<sim::ChipTransport>(chip));
            imu.setLogger([](LogLevel, std::string_view) {});
            Deliveries deliveries;
            if (!imu.startMotionEventReading(
                    kPin, [&deliveries](const MotionEvent&) { deliveries.arrived(); })) {
                bench::fail(argv[0], "motion event reader did not start");
            }
            const auto setupLimit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!lineOpen()) {
                if (std::chrono::steady_clock::now() > setupLimit) {
                    bench::fail(argv[0], "the motion event reader never opened the line");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            raiseEdges(deliveries, perBlock, rng, serial, motionUs,
                       [&chip] { chip.poke(0, reg::INT_STA, 0x40); });
            imu.stopMotionEventReading();
        }
        {
            Deliveries deliveries;
            BarePoller bare(deliveries);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            raiseEdges(deliveries, perBlock, rng, serial, bareUs);
        }
    }

    bench::Json()
        .number("latency_p50_us", bench::percentile(latencyUs, 50))
        .number("latency_p99_us", bench::percentile(latencyUs, 99))
        .number("latency_max_us", bench::percentile(latencyUs, 100))
        .number("motion_event_latency_p50_us", bench::percentile(motionUs, 50))
        .number("motion_event_latency_p99_us", bench::percentile(motionUs, 99))
        .number("motion_event_latency_max_us", bench::percentile(motionUs, 100))
        .number("bare_latency_p50_us", bench::percentile(bareUs, 50))
        .number("bare_latency_p99_us", bench::percentile(bareUs, 99))
        .number("bare_latency_max_us", bench::percentile(bareUs, 100))
        .number("edges", static_cast<double>(latencyUs.size()))
        .number("foreign_edges", static_cast<double>(foreign))
        .print();
    return 0;
}
