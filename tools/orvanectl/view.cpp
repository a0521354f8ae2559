// view: the chip live in a browser. The driver's reader keeps the newest sample; the main thread
// ticks at the display rate, builds each tick's event once and hands it to every open event
// stream; cpp-httplib serves the page, the events and /info on a thread pool of its own.
#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/terminal.hpp"

#ifndef ORVANE_VIEW

namespace orvanectl {

int runView(const Options&) {
    throw Failure(
        "this orvanectl was built without the live view: install libcpp-httplib-dev and rebuild");
}

}  // namespace orvanectl

#else

#include "tools/orvanectl/device.hpp"
#include "tools/orvanectl/threads.hpp"
#include "tools/orvanectl/view_feed.hpp"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is not instrumented, so ThreadSanitizer misses the synchronisation inside
// it (the guard of its function-local statics, which two streams ending at once both use) and
// reports its own memory accesses as races. Its calls into the sanitizer's interceptors are left
// out; everything of ours, the content providers it calls included, stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace orvanectl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDefaultRateHz = 100;
// Event streams open at once, one per browser page; the server has threads for them and for
// the page's own files beside them.
constexpr unsigned kMaxEventStreams = 16;
constexpr size_t kServerThreads = kMaxEventStreams + 8;
// The calibration levels are read from the chip this often, not with every sample.
constexpr auto kCalibrationPeriod = std::chrono::milliseconds(250);
// A stream with nothing to send writes a comment this often, so that a browser that went away
// while the chip was silent is noticed and its thread freed.
constexpr auto kHeartbeat = std::chrono::seconds(5);
// No connection may hold the server's threads longer than this after a stop.
constexpr time_t kConnectionTimeoutS = 1;

std::string executablePath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return content.str();
}

std::string busText(const Options& o) {
    return o.serial() ? o.device() : format("%s at 0x%02X", o.device().c_str(), o.address);
}

void notFound(httplib::Response& res) {
    res.status = 404;
    res.set_content("not found\n", "text/plain; charset=utf-8");
}

// One event stream: "retry: 1000", then each event as it is published, until the feed stops
// or a write fails (the browser went away). It holds one of the slots until httplib lets go of
// it with the content provider.
class EventStream {
  public:
    EventStream(EventFeed& feed, StreamSlots& slots) : feed_(feed), slots_(slots) {}
    ~EventStream() { slots_.release(); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // httplib's content provider: false ends the connection.
    bool write(httplib::DataSink& sink) {
        if (!started_) {
            started_ = true;
            static constexpr char kRetry[] = "retry: 1000\n\n";
            return sink.write(kRetry, sizeof kRetry - 1);
        }
        EventFeed::Event event;
        switch (feed_.next(seen_, event, kHeartbeat)) {
            case EventFeed::Wait::Stopped: sink.done(); return true;
            case EventFeed::Wait::Timeout: return sink.write(":\n\n", 3);
            case EventFeed::Wait::Event: break;
        }
        message_.assign("data: ").append(*event).append("\n\n");
        return sink.write(message_.data(), message_.size());
    }

  private:
    EventFeed& feed_;
    StreamSlots& slots_;
    uint64_t seen_ = 0;
    bool started_ = false;
    std::string message_;
};

void serveEvents(httplib::Response& res, EventFeed& feed, StreamSlots& slots) {
    if (!slots.acquire()) {
        res.status = 503;
        res.set_content(format("already %u pages open\n", kMaxEventStreams),
                        "text/plain; charset=utf-8");
        return;
    }
    auto stream = std::make_shared<EventStream>(feed, slots);
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) { return stream->write(sink); });
}

void route(httplib::Server& server, const std::string& directory, const ViewInfo& info,
           EventFeed& feed, StreamSlots& slots) {
    using httplib::Request;
    using httplib::Response;
    // Read-only: nothing the page sends can reach the chip.
    server.set_pre_routing_handler([](const Request& req, Response& res) {
        if (req.method == "GET" || req.method == "HEAD")
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("read-only: only GET and HEAD\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/events",
               [&feed, &slots](const Request&, Response& res) { serveEvents(res, feed, slots); });
    const std::string infoJson = viewInfoJson(info);
    server.Get("/info", [infoJson](const Request&, Response& res) {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(infoJson, "application/json");
    });
    server.Get("/lib/three.min.js", [](const Request&, Response& res) {
        if (const std::optional<std::string> script = readWhole(kThreeJsPath)) {
            res.set_content(*script, "text/javascript; charset=utf-8");
        } else {
            notFound(res);
        }
    });
    // Everything else: a file of the page's fixed list, or nothing.
    server.Get(".*", [directory](const Request& req, Response& res) {
        const PageFile* file = findPageFile(req.path);
        const std::optional<std::string> content =
            file ? readWhole(directory + "/" + file->name) : std::nullopt;
        if (!content) return notFound(res);
        res.set_header("Cache-Control", "no-cache");
        res.set_content(*content, file->contentType);
    });
}

// The server's accept loop on a thread of its own, from construction until destruction, which
// ends every event stream and waits for the server's threads.
class Serving {
  public:
    Serving(httplib::Server& server, EventFeed& feed) : server_(server), feed_(feed) {
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            ended_.store(true);
        });
        // stop() is lost on a server that is not running yet.
        while (!server_.is_running() && !ended_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Serving() {
        feed_.stop();
        server_.stop();
        thread_.join();
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

  private:
    httplib::Server& server_;
    EventFeed& feed_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace

int runView(const Options& o) {
    const ListenAddress listen = *parseListenAddress(o.listen);  // checked by the option
    const double rateHz = o.rateGiven ? o.rateHz : kDefaultRateHz;

    LatestSample latest;
    EventFeed feed;
    StreamSlots slots(kMaxEventStreams);
    Mailbox mailbox;  // carries the stop request only
    SignalWatcher signals([&mailbox] { mailbox.requestStop(); });

    const Interruption interrupted{mailbox, kExitOk, nullptr};
    orvane::BNO055 imu = openChip(o, &interrupted);
    if (mailbox.stopRequested()) return kExitOk;

    // The server's threads inherit the signals blocked by the watcher.
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(kConnectionTimeoutS);
    server.set_read_timeout(kConnectionTimeoutS);
    server.set_write_timeout(kConnectionTimeoutS);
    errno = 0;
    int port = listen.port;
    if (port == 0) {
        port = server.bind_to_any_port(listen.host);
    } else if (!server.bind_to_port(listen.host, port)) {
        port = -1;
    }
    if (port < 0) {
        const int error = errno;
        throw Failure("could not listen on " + o.listen +
                      (error ? ": " + errnoText(error) : std::string()));
    }

    ViewInfo info;
    info.version = ORVANE_VERSION;
    info.bus = busText(o);
    info.rateHz = rateHz;
    info.displayHz = o.displayRateHz;
    info.three = ::access(kThreeJsPath, R_OK) == 0;
    const std::string directory =
        viewDirectory(executablePath(), ORVANE_VIEW_FROM_BINDIR, ORVANE_VIEW_SOURCE_DIR);
    route(server, directory, info, feed, slots);
    const Serving serving(server, feed);

    const std::string url = "http://" + listen.hostPort(port) + "/";
    std::printf("live view at %s (Ctrl-C to stop)\n", url.c_str());
    flushOutput();
    if (!isLoopback(listen.host))
        warn(o.minLevel, "listening on " + listen.hostPort(port) +
                             ": anyone who can reach this address and port can see the page and "
                             "the sensor data");

    // Driver trouble from here on shows as one status line until samples come again.
    WaitStatus stalled(chipPlace(o));
    RestoredOffsetsNotice restored(o, imu);
    const int64_t start = monotonicNs();
    if (!imu.startAsyncReading(rateHz,
                               [&latest](const orvane::AllDataSample& s) { latest.store(s); }))
        throw Failure("could not start reading");

    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / o.displayRateHz));
    Clock::time_point tick = Clock::now();
    Clock::time_point calibrationDue = tick;
    uint64_t shown = 0;
    RateMeter rate;
    ViewTick view;
    for (;;) {
        tick += period;
        const Clock::time_point now = Clock::now();
        if (tick < now) tick = now;  // after a stall, no burst of ticks
        if (mailbox.waitForStop(std::chrono::ceil<std::chrono::milliseconds>(tick - now))) break;
        const LatestSample::Snapshot snapshot = latest.snapshot();
        if (snapshot.count == shown) continue;  // nothing new: nothing sent
        stalled.stop();
        shown = snapshot.count;
        if (Clock::now() >= calibrationDue) {
            calibrationDue = Clock::now() + kCalibrationPeriod;
            try {
                view.calibration = imu.getCalibrationStatus();
            } catch (const orvane::IMUError&) {
                // The levels shown stay; the failure shows in the diagnostics.
            }
        }
        view.sample = snapshot.sample;
        view.t = static_cast<double>(snapshot.sample.timestamp_ns - start) * 1e-9;
        view.missed = snapshot.missed;
        view.diagnostics = imu.getDiagnostics();
        restored.check(view.diagnostics);
        view.rateHz = rate.update(snapshot.count, snapshot.sample.timestamp_ns);
        feed.publish(viewEventJson(view));
    }
    imu.stopAsyncReading();
    return kExitOk;
}

}  // namespace orvanectl

#endif
