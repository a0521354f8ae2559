/*
 * Turns sensor samples into display events, hands those to any number of waiting streams, and
 * resolves the page's files and the listen address. A reader stores samples in one place that
 * keeps the newest with running totals; a tick takes a snapshot, adds rate and status, and the
 * resulting JSON text is published. Each stream compares its own generation number with the
 * feed's, so a slow one skips events instead of queuing them. The sample store, the feed and the
 * slot counter each guard their state with their own mutex, while the rate meter has none and
 * belongs to one thread.
 */
#include "tools/orvanectl/view_feed.hpp"

#include "internal/json_string.hpp"
#include "tools/orvanectl/calibration.hpp"
#include "tools/orvanectl/output.hpp"
#include "tools/orvanectl/terminal.hpp"

#include <unistd.h>

#include <cctype>
#include <utility>

namespace orvanectl {

using orvane::internal::jsonString;

namespace {

std::string vectorJson(const orvane::Vector3& v, int decimals) {
    return "[" + jsonNumber(v.x, decimals) + ", " + jsonNumber(v.y, decimals) + ", " +
           jsonNumber(v.z, decimals) + "]";
}

// The page's files: the one list of what is served from the view directory.
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/view.js", "view.js", "text/javascript; charset=utf-8"},
    {"/view.css", "view.css", "text/css; charset=utf-8"},
};

}  // namespace

// Built without line breaks, because the HTTP server puts the text behind a single "data: " prefix
// and a newline would end that field early. The Euler angles are derived here from the sample's
// quaternion, so both describe the same instant.
std::string viewEventJson(const ViewTick& tick) {
    const orvane::BNO055::AllData& d = tick.sample.data;
    const orvane::Vector3 e = orvane::toEulerDegrees(d.quat);
    const orvane::CalibrationStatus& c = tick.calibration;
    const orvane::Diagnostics& g = tick.diagnostics;
    return "{\"t\": " + jsonNumber(tick.t, 6) +
           ", \"timestamp_ns\": " + std::to_string(tick.sample.timestamp_ns) +
           ", \"sequence\": " + std::to_string(tick.sample.sequence) +
           ", \"missed\": " + std::to_string(tick.missed) +
           ", \"quat\": {\"w\": " + jsonNumber(d.quat.w, 6) +
           ", \"x\": " + jsonNumber(d.quat.x, 6) + ", \"y\": " + jsonNumber(d.quat.y, 6) +
           ", \"z\": " + jsonNumber(d.quat.z, 6) +
           "}, \"euler\": {\"roll\": " + jsonNumber(e.x, 3) + ", \"pitch\": " + jsonNumber(e.y, 3) +
           ", \"yaw\": " + jsonNumber(e.z, 3) + "}, \"accel\": " + vectorJson(d.accel, 3) +
           ", \"linear_accel\": " + vectorJson(d.linear_accel, 3) +
           ", \"gravity\": " + vectorJson(d.gravity, 3) + ", \"mag\": " + vectorJson(d.mag, 3) +
           ", \"gyro\": " + vectorJson(d.gyro, 5) + ", \"temp\": " + std::to_string(d.temp) +
           ", \"calibration\": {\"sys\": " + std::to_string(c.sys) +
           ", \"gyro\": " + std::to_string(c.gyro) + ", \"accel\": " + std::to_string(c.accel) +
           ", \"mag\": " + std::to_string(c.mag) +
           ", \"hint\": " + jsonString(calibrationHints(c)) +
           "}, \"diagnostics\": {\"write_failures\": " + std::to_string(g.write_failures) +
           ", \"read_failures\": " + std::to_string(g.read_failures) +
           ", \"reconnect_attempts\": " + std::to_string(g.reconnect_attempts) +
           ", \"inconsistent_frames\": " + std::to_string(g.inconsistent_frames) +
           ", \"overruns_retried\": " + std::to_string(g.overruns_retried) +
           ", \"configurations_restored\": " + std::to_string(g.configurations_restored) +
           "}, \"rate_hz\": " + jsonNumber(tick.rateHz, 1) + "}";
}

std::string viewInfoJson(const ViewInfo& info) {
    return "{\"version\": " + jsonString(info.version) + ", \"bus\": " + jsonString(info.bus) +
           ", \"rate_hz\": " + jsonNumber(info.rateHz, 3) +
           ", \"display_hz\": " + jsonNumber(info.displayHz, 3) +
           ", \"three\": " + (info.three ? "true" : "false") + "}";
}

void LatestSample::store(const orvane::AllDataSample& sample) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_.sample = sample;
    ++latest_.count;
    // sample.missed is counted per sample, so it is summed here, where every sample passes; a
    // display tick sees just some of them. Samples with 0, 2 and 1 missed cycles leave count 3 and
    // missed 3.
    latest_.missed += sample.missed;
}

LatestSample::Snapshot LatestSample::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

// The first call sets the starting point and returns 0, which stays the figure until a full second
// of sample time has passed. From count 1 at 0 s to count 103 at 1.02 s gives 102 / 1.02 = 100.
// With no newer sample the time stands still and the last figure is kept.
double RateMeter::update(uint64_t count, int64_t timestampNs) {
    if (!started_) {
        started_ = true;
        startCount_ = count;
        startNs_ = timestampNs;
        return rate_;
    }
    const int64_t elapsedNs = timestampNs - startNs_;
    if (elapsedNs >= 1000000000) {
        rate_ = static_cast<double>(count - startCount_) / (static_cast<double>(elapsedNs) * 1e-9);
        startCount_ = count;
        startNs_ = timestampNs;
    }
    return rate_;
}

void EventFeed::publish(std::string event) {
    // Allocated before the lock is taken, so waiting streams are held up for a pointer swap at
    // most.
    auto shared = std::make_shared<const std::string>(std::move(event));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_ = std::move(shared);
        ++generation_;
    }
    changed_.notify_all();
}

void EventFeed::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

bool EventFeed::stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

EventFeed::Wait EventFeed::next(uint64_t& seen, Event& out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A caller starting with seen 0 gets the current event at once, or waits if none was published
    // yet. The predicate also covers a publish or stop that came before the wait began.
    changed_.wait_for(lock, timeout, [&] { return stop_ || generation_ != seen; });
    // Stop wins over an unseen event.
    if (stop_) return Wait::Stopped;
    if (generation_ == seen) return Wait::Timeout;
    // Jumps to the newest generation: going from 3 to 7 drops events 4 to 6 for this caller.
    seen = generation_;
    out = latest_;
    return Wait::Event;
}

bool StreamSlots::acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Test and increment share one lock, so two callers cannot both take the last slot.
    if (open_ >= limit_) return false;
    ++open_;
    return true;
}

void StreamSlots::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // open_ is unsigned; a release too many would otherwise wrap it to a huge count and block
    // every later acquire.
    if (open_ > 0) --open_;
}

unsigned StreamSlots::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

const PageFile* findPageFile(std::string_view path) {
    for (const PageFile& file : kPageFiles)
        if (path == file.path) return &file;
    return nullptr;
}

// The program's path is cut after its last slash and the relative part appended: "/usr/bin/x" with
// "../share/v" gives "/usr/bin/../share/v". A path without a slash goes straight to the fallback,
// which is returned unchecked.
std::string viewDirectory(const std::string& executable, const std::string& fromExecutable,
                          const std::string& fallback) {
    const size_t slash = executable.rfind('/');
    if (slash != std::string::npos && !fromExecutable.empty()) {
        const std::string installed = executable.substr(0, slash + 1) + fromExecutable;
        if (::access((installed + "/index.html").c_str(), R_OK) == 0) return installed;
    }
    return fallback;
}

// Takes the bound port as an argument because `port` may be 0, which is no use in a URL.
std::string ListenAddress::hostPort(int boundPort) const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(boundPort);
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    ListenAddress address;
    std::string_view port;
    // In "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        address.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.find(':');
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // apart.
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        address.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    // At most five digits keeps the value within 99999, so std::stoi below cannot overflow; the
    // range check then cuts it to 65535.
    if (address.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    for (const char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    address.port = std::stoi(std::string(port));
    if (address.port > 65535) return std::nullopt;
    return address;
}

}  // namespace orvanectl
