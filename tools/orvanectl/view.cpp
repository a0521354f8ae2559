// view: the chip live in a browser. The driver's reader keeps the newest sample; the main thread
// ticks at the display rate, builds each tick's event once and hands it to every open event
// stream; HttpServer serves the page, the events and /info from a thread of its own.
#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/terminal.hpp"

#ifndef ORVANE_VIEW

namespace orvanectl {

int runView(const BusSettings&, const ViewSettings&) {
    throw Failure(
        "this orvanectl was built without the live view: configure it with -DORVANE_BUILD_VIEW=ON "
        "and rebuild");
}

}  // namespace orvanectl

#else

#include "tools/orvanectl/device.hpp"
#include "tools/orvanectl/threads.hpp"
#include "tools/orvanectl/view_feed.hpp"
#include "tools/orvanectl/view_http.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace orvanectl {

namespace {

using Clock = std::chrono::steady_clock;

// Event streams open at once, one per browser page.
constexpr unsigned kMaxEventStreams = 16;
// The calibration levels are read from the chip this often, not with every sample.
constexpr auto kCalibrationPeriod = std::chrono::milliseconds(250);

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

std::string busText(const BusSettings& o) {
    return o.serial() ? o.device() : format("%s at 0x%02X", o.device().c_str(), o.address);
}

HttpReply notFound() {
    return HttpReply::text(404, "not found\n");
}

// The page's files and three.js as they are on disk, answered with validators: a browser that
// has a file asks again with them and gets 304 without the file. Nothing is compressed: a file
// is sent as it is stored. The content is kept while the file stays as it was, so that the
// 850 KB of three.js are read once, not for every page. Used on the server's thread only.
class StaticFiles {
  public:
    HttpReply serve(const HttpRequest& request, const std::string& path, const char* type) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
        const int64_t mtimeNs =
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        const std::string etag = format(
            "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
            static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(mtimeNs));
        HttpReply reply;
        reply.headers = {{"Content-Type", type},
                         {"Cache-Control", "no-cache"},
                         {"ETag", etag},
                         {"Last-Modified", httpDate(st.st_mtim.tv_sec)}};
        if (notModified(request, etag, st.st_mtim.tv_sec)) {
            reply.status = 304;
            return reply;
        }
        Cached& cached = cache_[path];
        if (cached.etag != etag || !cached.content) {
            std::optional<std::string> content = readWhole(path);
            if (!content) return notFound();
            cached.content = std::make_shared<const std::string>(std::move(*content));
            cached.etag = etag;
        }
        reply.body = cached.content;
        return reply;
    }

  private:
    struct Cached {
        std::string etag;
        std::shared_ptr<const std::string> content;
    };

    static std::string httpDate(time_t t) {
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char text[64];
        return std::string(text,
                           std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    }

    // If-None-Match decides when sent; If-Modified-Since otherwise.
    static bool notModified(const HttpRequest& request, const std::string& etag, time_t mtime) {
        const std::string match = request.header("if-none-match");
        if (!match.empty()) {
            std::istringstream tags(match);
            for (std::string tag; std::getline(tags, tag, ',');) {
                const size_t start = tag.find_first_not_of(" \t");
                const size_t end = tag.find_last_not_of(" \t");
                if (start == std::string::npos) continue;
                tag = tag.substr(start, end - start + 1);
                if (tag == "*" || tag == etag || tag == "W/" + etag) return true;
            }
            return false;
        }
        const std::string since = request.header("if-modified-since");
        std::tm tm{};
        const char* end = ::strptime(since.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return !since.empty() && end != nullptr && *end == '\0' && mtime <= ::timegm(&tm);
    }

    std::map<std::string, Cached> cache_;
};

// An open event stream's place among kMaxEventStreams, given back when its connection closes.
class StreamPlace {
  public:
    explicit StreamPlace(StreamSlots& slots) : slots_(slots) {}
    ~StreamPlace() { slots_.release(); }
    StreamPlace(const StreamPlace&) = delete;
    StreamPlace& operator=(const StreamPlace&) = delete;

  private:
    StreamSlots& slots_;
};

HttpServer::Route route(const std::string& directory, const ViewInfo& info, StreamSlots& slots) {
    auto files = std::make_shared<StaticFiles>();
    auto infoJson = std::make_shared<const std::string>(viewInfoJson(info));
    return [files, infoJson, directory, &slots](const HttpRequest& req) {
        // Read-only: nothing the page sends can reach the chip.
        if (req.method != "GET" && req.method != "HEAD") {
            HttpReply reply = HttpReply::text(405, "read-only: only GET and HEAD\n");
            reply.headers.emplace_back("Allow", "GET, HEAD");
            return reply;
        }
        if (req.path == "/events") {
            if (!slots.acquire())
                return HttpReply::text(503, format("already %u pages open\n", kMaxEventStreams));
            HttpReply reply;
            reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
            reply.eventStream = true;
            reply.hold = std::make_shared<StreamPlace>(slots);
            return reply;
        }
        if (req.path == "/info") {
            HttpReply reply;
            reply.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}};
            reply.body = infoJson;
            return reply;
        }
        if (req.path == "/lib/three.min.js")
            return files->serve(req, kThreeJsPath, "text/javascript; charset=utf-8");
        // Everything else: a file of the page's fixed list, or nothing.
        const PageFile* file = findPageFile(req.path);
        if (!file) return notFound();
        return files->serve(req, directory + "/" + file->name, file->contentType);
    };
}

// The feed's end stops the server before its connections close: every stream ends properly.
class Serving {
  public:
    Serving(ListeningSocket listening, HttpServer::Route route, EventFeed& feed)
        : feed_(feed), server_(std::move(listening), std::move(route), feed) {}
    ~Serving() {
        feed_.stop();
        server_.stop();
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    void published() { server_.wake(); }

  private:
    EventFeed& feed_;
    HttpServer server_;
};

}  // namespace

int runView(const BusSettings& o, const ViewSettings& settings) {
    const ListenAddress listen = *parseListenAddress(settings.listen);  // checked by the option

    // A taken address fails before the chip is touched.
    ListeningSocket listening = listenOn(listen, settings.listen);
    const int port = listening.port;
    const bool loopback = listening.loopback;

    LatestSample latest;
    EventFeed feed;
    StreamSlots slots(kMaxEventStreams);
    Mailbox mailbox;  // carries the stop request only
    SignalWatcher signals([&mailbox] { mailbox.requestStop(); });

    orvane::BNO055 imu = openChip(o, &mailbox, settings.calibrationFile);
    if (mailbox.stopRequested()) return kExitOk;

    ViewInfo info;
    info.version = ORVANE_VERSION;
    info.bus = busText(o);
    info.rateHz = settings.rateHz;
    info.displayHz = settings.displayRateHz;
    info.three = ::access(kThreeJsPath, R_OK) == 0;
    const std::string directory =
        viewDirectory(executablePath(), ORVANE_VIEW_FROM_BINDIR, ORVANE_VIEW_SOURCE_DIR);
    // The server's thread inherits the signals blocked by the watcher.
    Serving serving(std::move(listening), route(directory, info, slots), feed);

    const std::string url = "http://" + listen.hostPort(port) + "/";
    std::printf("live view at %s (Ctrl-C to stop)\n", url.c_str());
    flushOutput();
    if (!loopback)
        warn(o.minLevel, "listening on " + listen.hostPort(port) +
                             ": anyone who can reach this address and port can see the page and "
                             "the sensor data");

    // Driver trouble from here on shows as one status line until samples come again.
    WaitStatus stalled(chipPlace(o));
    RestoredOffsetsNotice restored(settings.calibrationFile, imu);
    const int64_t start = monotonicNs();
    if (!imu.startAsyncReading(settings.rateHz,
                               [&latest](const orvane::AllDataSample& s) { latest.store(s); }))
        throw Failure("could not start reading");

    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / settings.displayRateHz));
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
        serving.published();
    }
    imu.stopAsyncReading();
    return kExitOk;
}

}  // namespace orvanectl

#endif
