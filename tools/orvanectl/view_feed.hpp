// The live view's pieces that need no HTTP server: where the latest sample waits for the display
// tick, the event each tick sends, how the events reach every open event stream, the page's
// files and the listen address. view.cpp puts them behind HttpServer (view_http.hpp).
#pragma once

#include <orvane/bno055.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvanectl {

// What one display tick shows: the newest sample with what is read beside it.
struct ViewTick {
    orvane::AllDataSample sample;
    double t = 0;         // s since the view started, from sample.timestamp_ns
    uint64_t missed = 0;  // reader cycles missed since the start, in total
    orvane::CalibrationStatus calibration;
    orvane::Diagnostics diagnostics;
    double rateHz = 0;  // samples read per second over the last second
};

// The event of one tick as one line of JSON (no newline): t, timestamp_ns, sequence, missed,
// quat {w x y z}, euler {roll pitch yaw} in degrees from the quaternion, accel, linear_accel,
// gravity (m/s²), mag (µT), gyro (rad/s) as [x, y, z], temp (°C), calibration {sys gyro accel
// mag hint} with calibrationHints() as the hint, diagnostics {write_failures read_failures
// reconnect_attempts inconsistent_frames overruns_retried} and rate_hz. A value that is not
// finite is null. Pure.
std::string viewEventJson(const ViewTick& tick);

// What /info says about the running view.
struct ViewInfo {
    std::string version;
    std::string bus;  // "/dev/ttyUSB0", or "/dev/i2c-1 at 0x28"
    double rateHz = 0;
    double displayHz = 0;
    bool three = false;  // three.js is installed and served
};

// {"version": ..., "bus": ..., "rate_hz": ..., "display_hz": ..., "three": ...}. Pure.
std::string viewInfoJson(const ViewInfo& info);

// The newest sample the reader delivered, kept for the display tick. store() is the reader's
// callback: it copies under a lock and never allocates, waits on I/O or throws. Any thread.
class LatestSample {
  public:
    struct Snapshot {
        orvane::AllDataSample sample;
        uint64_t count = 0;   // samples stored since the start; 0: none yet
        uint64_t missed = 0;  // their missed cycles, in total
    };
    void store(const orvane::AllDataSample& sample) noexcept;
    Snapshot snapshot();

  private:
    std::mutex mutex_;
    Snapshot latest_;
};

// Samples per second over about the last second, from the samples' own times: each update
// gives the count of samples so far and the newest one's time; the figure changes once a
// second has passed since the last change. Not thread-safe.
class RateMeter {
  public:
    double update(uint64_t count, int64_t timestampNs);

  private:
    bool started_ = false;
    uint64_t startCount_ = 0;
    int64_t startNs_ = 0;
    double rate_ = 0;
};

// Hands each published event to every open event stream: the event is built once and shared,
// with a generation number so that a stream sends each one once and a slow stream skips to the
// newest. Any thread.
class EventFeed {
  public:
    using Event = std::shared_ptr<const std::string>;

    void publish(std::string event);
    // Ends every wait, now and later.
    void stop();
    bool stopped();

    enum class Wait { Event, Timeout, Stopped };
    // Waits up to `timeout` for an event newer than generation `seen`; on Event, `out` holds it
    // and `seen` its generation.
    Wait next(uint64_t& seen, Event& out, std::chrono::milliseconds timeout);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Event latest_;
    uint64_t generation_ = 0;
    bool stop_ = false;
};

// Counts the open event streams against a limit, so that the page's own files always find a
// free server thread. Any thread.
class StreamSlots {
  public:
    explicit StreamSlots(unsigned limit) : limit_(limit) {}
    bool acquire();  // false when `limit` streams are open
    void release();
    unsigned open();

  private:
    std::mutex mutex_;
    const unsigned limit_;
    unsigned open_ = 0;
};

// A file of the page: its request path, its name in the view directory and its content type.
struct PageFile {
    const char* path;
    const char* name;
    const char* contentType;
};

// The page file served at `path` ("/" is index.html); nullptr for any other path. Only paths
// in the fixed list match: nothing from a request is ever joined to a directory.
const PageFile* findPageFile(std::string_view path);

// Where Debian's libjs-three installs three.js; served as /lib/three.min.js.
constexpr const char* kThreeJsPath = "/usr/share/javascript/three/three.min.js";

// The view directory: `fromExecutable` (relative to the directory of the running program, as
// installed) when it holds index.html, else `fallback` (the source tree's, for the build tree).
std::string viewDirectory(const std::string& executable, const std::string& fromExecutable,
                          const std::string& fallback);

// --listen's ADDR:PORT. ADDR is an IPv4 address, a host name or an IPv6 address in brackets
// ("[::1]:8080"); PORT 0 to 65535 (0: any free port).
struct ListenAddress {
    std::string host;  // without brackets, as bind() takes it
    int port = 0;
    // "ADDR:PORT" as an URL shows it: an IPv6 address in brackets.
    std::string hostPort(int boundPort) const;
};

// Nothing for a malformed ADDR:PORT.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace orvanectl
