/*
 * Serves a small set of HTTP clients from one thread with a poll loop over non-blocking sockets. A
 * connection's request head is collected and parsed, the route supplies a reply, and the answer is
 * either written out and lingered on or turned into an open event stream fed from the EventFeed.
 * The connections live inside the loop's own thread and need no lock; other threads reach it
 * through the stop flag, an eventfd that interrupts poll, and the feed. Every state except an idle
 * stream has a deadline, and a connection is dropped by closing its descriptor first and erasing
 * it at the end of the pass. The route runs on this same thread, so a slow route holds up every
 * client.
 */
#include "tools/orvanectl/view_http.hpp"

#include "tools/orvanectl/terminal.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orvanectl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Used for the method and for header names. A space fails it, so "Host : x" and a folded header
// line starting with a blank both make the head malformed.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)
            return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Accepts exactly two spaces and a target starting with a slash. "GET /view.js?x=1 HTTP/1.1" has
// them at 3 and 16, giving the target "/view.js?x=1" and the path "/view.js". Nothing is
// percent-decoded, so the route sees the path as sent.
bool parseRequestLine(std::string_view line, HttpRequest& out) {
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!isToken(method) || target.empty() || target.front() != '/') return false;
    if (version == "HTTP/1.1") {
        out.minorVersion = 1;
    } else if (version == "HTTP/1.0") {
        out.minorVersion = 0;
    } else {
        return false;
    }
    out.method = std::string(method);
    out.target = std::string(target);
    out.path = std::string(target.substr(0, target.find('?')));
    return true;
}

// Sockets that should be in the poll set and what for.
short pollEvents(bool reading, bool pending) {
    return static_cast<short>((reading ? POLLIN : 0) | (pending ? POLLOUT : 0));
}

}  // namespace

// `name` must be in lower case, as parseRequestHead stores the keys. With repeated headers the
// first one counts, and a missing header looks the same as an empty one.
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return std::string();
}

// Starts over from the first byte on each call, so the caller passes everything received so far
// and no parse state is kept between reads. On Incomplete or Malformed, `out` may be partly
// filled. A bad line is reported as soon as it has ended, without waiting for the rest of the
// head.
HeadParse parseRequestHead(std::string_view bytes, HttpRequest& out) {
    out = HttpRequest();
    bool requestLine = false;
    size_t at = 0;
    for (;;) {
        const size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) return HeadParse::Incomplete;
        std::string_view line = bytes.substr(at, end - at);
        at = end + 1;
        // Lines may end in CRLF or in a bare LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!requestLine) {
            if (line.empty()) continue;  // empty lines before a request are ignored
            if (!parseRequestLine(line, out)) return HeadParse::Malformed;
            requestLine = true;
            continue;
        }
        if (line.empty()) return HeadParse::Complete;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
            return HeadParse::Malformed;
        out.headers.emplace_back(lower(line.substr(0, colon)),
                                 std::string(trimmed(line.substr(colon + 1))));
    }
}

HttpReply HttpReply::text(int status, std::string text) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = std::make_shared<const std::string>(std::move(text));
    return reply;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

bool isLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

// `text` is the address as it should appear in the error messages. Throws Failure when nothing
// could be bound.
ListeningSocket listenOn(const ListenAddress& address, const std::string& text) {
    const auto fail = [&text](const std::string& reason) {
        return Failure("could not listen on " + text + ": " + reason);
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The first lookup takes numeric addresses only, so a literal address never waits for a name
    // server. A name comes back as EAI_NONAME and is looked up below without that flag.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
    const std::string port = std::to_string(address.port);
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (status == EAI_NONAME) {
        // Digits and dots only is an address, never a name to look up.
        if (address.host.find_first_not_of("0123456789.") == std::string::npos)
            throw fail("not an IPv4 address (four numbers of 0 to 255, e.g. 127.0.0.1)");
        hints.ai_flags &= ~AI_NUMERICHOST;
        status = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    }
    if (status != 0)
        throw fail(status == EAI_SYSTEM ? errnoText(errno) : std::string(::gai_strerror(status)));
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, ::freeaddrinfo);

    int error = 0;
    // A name may resolve to several addresses: the first that can be bound and listened on is
    // used, and `error` keeps the last failure for the message.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        orvane::UniqueFd fd(
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.valid()) {
            error = errno;
            continue;
        }
        // A port left in TIME_WAIT by a view that just stopped is taken again; a port another
        // socket listens on is not (no SO_REUSEPORT).
        const int yes = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 64) != 0) {
            error = errno;
            continue;
        }
        // Asks the socket for its real address, since port 0 lets the system choose one. The
        // loopback check uses it too, so it judges what was bound and not what was typed.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            error = errno;
            continue;
        }
        ListeningSocket result;
        const auto* b = reinterpret_cast<const sockaddr*>(&bound);
        result.port =
            ntohs(b->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(b)->sin6_port
                                           : reinterpret_cast<const sockaddr_in*>(b)->sin_port);
        result.loopback = isLoopback(b);
        result.fd = std::move(fd);
        return result;
    }
    throw fail(error ? errnoText(error) : std::string("no address to listen on"));
}

// One client. Reading: its head until the deadline; Writing: the answer, then Lingering: what
// the client still sends is read and dropped until it closes or the linger ends, so that
// closing with unread input does not reset the connection before the answer arrived.
// Streaming: an event stream; `out` holds what is not sent yet.
struct HttpServer::Connection {
    enum class State { Reading, Writing, Streaming, Lingering };
    orvane::UniqueFd fd;
    State state = State::Reading;
    Clock::time_point deadline;  // of the state: head, stall or linger
    // Head bytes received so far; emptied once an answer starts.
    std::string in;
    // Goes out before `body`. For a stream it starts with the response head and later holds one
    // message at a time.
    std::string out;
    // Shared with the reply and not copied; null when there is nothing to send after `out`.
    std::shared_ptr<const std::string> body;
    size_t sent = 0;  // of out, then of body
    // Set for a stream to an HTTP/1.1 client; an HTTP/1.0 client gets the bare event text.
    bool chunked = false;
    uint64_t seen = 0;  // the feed's generation last sent
    Clock::time_point lastWrite;
    // Whatever the reply wants kept alive until this connection is destroyed.
    std::shared_ptr<void> hold;

    size_t total() const { return out.size() + (body ? body->size() : 0); }
    bool pending() const { return sent < total(); }
};

// `feed` is kept by reference and must outlive the server. The thread is started in the body,
// after the members that run() uses are set up.
HttpServer::HttpServer(ListeningSocket listening, Route route, EventFeed& feed, HttpLimits limits)
    : listening_(std::move(listening)),
      route_(std::move(route)),
      feed_(feed),
      limits_(limits),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wake_.valid()) throw Failure("could not start the view's server: " + errnoText(errno));
    thread_ = std::thread([this] { run(); });
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::wake() {
    const uint64_t one = 1;
    // A full counter already wakes the server.
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

// The flag is set before the wake, so the loop finds it when poll returns. May be called twice, as
// the destructor does after an explicit stop, but not from the route: that runs on the server
// thread, which cannot join itself.
void HttpServer::stop() {
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
}

// Sends as much as the socket takes now. True means all was sent or the socket is full, and poll
// will tell when to go on; false means the connection failed and the caller must close it.
bool HttpServer::flush(Connection& c) {
    while (c.pending()) {
        const bool inOut = c.sent < c.out.size();
        // Past the end of `out`, pending() can be true only with a body, so c.body is not null
        // here. With 200 bytes in `out` and 250 sent, sending resumes at byte 50 of the body.
        const char* data = inOut ? c.out.data() + c.sent : c.body->data() + (c.sent - c.out.size());
        const size_t length = inOut ? c.out.size() - c.sent : c.total() - c.sent;
        // MSG_NOSIGNAL turns a write to a client that has gone into an error; otherwise SIGPIPE
        // could end the whole program.
        const ssize_t n = ::send(c.fd.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        c.sent += static_cast<size_t>(n);
        c.lastWrite = Clock::now();
        // Each bit of progress renews the deadline: it limits a stall, not the length of the whole
        // transfer.
        c.deadline = c.lastWrite + limits_.stallLimit;
    }
    // Everything is out. Closing only the sending side shows the client the end of the answer
    // while its remaining input can still be drained.
    if (c.state == Connection::State::Writing) {
        ::shutdown(c.fd.get(), SHUT_WR);
        c.state = Connection::State::Lingering;
        c.deadline = Clock::now() + limits_.lingerLimit;
    } else if (c.state == Connection::State::Streaming) {
        // Makes pending() false, which is what lets feedStreams() build the next message.
        c.out.clear();
        c.sent = 0;
    }
    return true;
}

void HttpServer::startWriting(Connection& c, std::string head,
                              std::shared_ptr<const std::string> body) {
    c.in.clear();
    c.in.shrink_to_fit();
    c.state = Connection::State::Writing;
    c.out = std::move(head);
    c.body = std::move(body);
    c.sent = 0;
    c.deadline = Clock::now() + limits_.stallLimit;
}

// Builds the response head for the route's reply and moves the connection out of Reading. The
// bytes are left in `out`; the caller flushes them.
void HttpServer::answer(Connection& c, const HttpRequest& request) {
    HttpReply reply;
    try {
        reply = route_(request);
    } catch (const std::exception&) {
        reply = HttpReply::text(500, "internal error\n");
    }
    const bool head = request.method == "HEAD";
    const bool stream = reply.eventStream && reply.status == 200;
    std::string out = format("HTTP/1.%d %d %s\r\n", request.minorVersion, reply.status,
                             reasonPhrase(reply.status));
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    if (stream) {
        c.chunked = request.minorVersion == 1;
        if (c.chunked) out += "Transfer-Encoding: chunked\r\n";
    } else if (reply.status != 304) {
        // For HEAD this is still the length of the body that is then left out. A 304 gets neither
        // length nor body.
        out += "Content-Length: " + std::to_string(reply.body ? reply.body->size() : 0) + "\r\n";
    }
    // A chunked stream ends with its end marker; the rest with the connection.
    out += c.chunked && stream && !head ? "\r\n" : "Connection: close\r\n\r\n";
    c.hold = std::move(reply.hold);
    if (!stream || head) {
        startWriting(c, std::move(out), head || reply.status == 304 ? nullptr : reply.body);
        return;
    }
    startWriting(c, std::move(out), nullptr);
    // Has to follow startWriting(), which sets Writing; in that state flush() would shut the
    // stream down after its head.
    c.state = Connection::State::Streaming;
    // Generation 0 makes the next feedStreams() send the current event right away, if there is
    // one.
    c.seen = 0;
    static constexpr std::string_view kRetry = "retry: 1000\n\n";
    // A chunk is its size in hex, CRLF, the data, CRLF. The retry text has 13 bytes, so its chunk
    // starts with "d".
    c.out += c.chunked ? format("%zx\r\n", kRetry.size()) + std::string(kRetry) + "\r\n"
                       : std::string(kRetry);
}

// Answers a client whose request was not fully parsed, so no method or version is relied on and
// the route is not asked.
void HttpServer::refuse(Connection& c, int status, std::string text) {
    std::string head = format(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: %zu\r\nConnection: close\r\n\r\n",
        status, reasonPhrase(status), text.size());
    startWriting(c, std::move(head), std::make_shared<const std::string>(std::move(text)));
}

void HttpServer::readHead(Connection& c) {
    char buffer[kReadChunk];
    // One byte over the limit is enough to see that a head is too long. `in` holds at most
    // maxHeadBytes on entry, so room is at least 1 and a recv result of 0 means the client closed.
    const size_t room = limits_.maxHeadBytes + 1 - c.in.size();
    const ssize_t n = ::recv(c.fd.get(), buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        // The state stays Reading, by which run() knows at the end of the pass that `reading` must
        // still be lowered.
        c.fd.close();
        return;
    }
    c.in.append(buffer, static_cast<size_t>(n));
    HttpRequest request;
    switch (parseRequestHead(c.in, request)) {
        case HeadParse::Complete: answer(c, request); return;
        case HeadParse::Malformed: refuse(c, 400, "bad request\n"); return;
        case HeadParse::Incomplete: break;
    }
    if (c.in.size() > limits_.maxHeadBytes)
        refuse(c, 431, format("request headers larger than %zu bytes\n", limits_.maxHeadBytes));
}

// Takes clients until the queue is empty or the connection limit is reached. Returns false on an
// error that would repeat at once, so that run() pauses accepting. May erase from `connections`,
// so it must not be called while they are being walked by index.
bool HttpServer::accept(std::vector<std::unique_ptr<Connection>>& connections, size_t& reading) {
    while (connections.size() < limits_.maxConnections) {
        orvane::UniqueFd fd(
            ::accept4(listening_.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        const int yes = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // Clients that connect and send nothing can therefore fill only the reading share, and a
        // new client still gets its turn.
        if (reading >= limits_.maxReading) {
            // Room for the newcomer: the client that has had longest to send its head goes.
            auto oldest = connections.end();
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                if ((*it)->state == Connection::State::Reading &&
                    (oldest == connections.end() || (*it)->deadline < (*oldest)->deadline))
                    oldest = it;
            }
            if (oldest != connections.end()) {
                connections.erase(oldest);
                --reading;
            }
        }
        auto c = std::make_unique<Connection>();
        c->fd = std::move(fd);
        c->deadline = Clock::now() + limits_.headDeadline;
        connections.push_back(std::move(c));
        ++reading;
    }
    return true;
}

// Gives each stream with nothing left to send the newest event it has not had, or a heartbeat when
// it has been quiet too long.
void HttpServer::feedStreams(std::vector<std::unique_ptr<Connection>>& connections) {
    const Clock::time_point now = Clock::now();
    for (auto& c : connections) {
        // A stream still sending its last message is passed over with `seen` unchanged, so it gets
        // the newest event once it has caught up.
        if (c->state != Connection::State::Streaming || c->pending()) continue;
        EventFeed::Event event;
        std::string message;
        // A zero timeout only looks: waiting here would hold up every other client.
        switch (feed_.next(c->seen, event, std::chrono::milliseconds(0))) {
            case EventFeed::Wait::Stopped: continue;
            case EventFeed::Wait::Event: message = "data: " + *event + "\n\n"; break;
            case EventFeed::Wait::Timeout:
                if (now - c->lastWrite < limits_.heartbeat) continue;
                message = ":\n\n";  // a browser that went away is noticed
                break;
        }
        // The size covers the whole message: the event "{}" becomes "data: {}" and two newlines,
        // 10 bytes, so its chunk starts with "a".
        c->out = c->chunked ? format("%zx\r\n", message.size()) + message + "\r\n" : message;
        c->sent = 0;
        c->deadline = now + limits_.stallLimit;
        if (!flush(*c)) c->fd.close();
    }
}

// Each pass polls, serves the connections that are ready, accepts new ones, feeds the streams,
// enforces deadlines and erases closed connections, in that order. `reading` must equal the number
// of connections in state Reading whenever accept() runs.
void HttpServer::run() {
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> polled;
    size_t reading = 0;
    Clock::time_point acceptPausedUntil;
    while (!stop_.load() && !feed_.stopped()) {
        const Clock::time_point now = Clock::now();
        // A second at most, so that a stopped feed is noticed even if nobody calls wake().
        Clock::time_point next = now + std::chrono::seconds(1);
        polled.clear();
        polled.push_back({wake_.get(), POLLIN, 0});
        const bool paused = now < acceptPausedUntil;
        if (paused) next = std::min(next, acceptPausedUntil);
        const bool accepting = connections.size() < limits_.maxConnections && !paused;
        // The listener keeps its slot even when not accepting, so that connection i is found at
        // polled[i + 2]. Asking for POLLIN then would make poll return at once for as long as a
        // client is queued.
        polled.push_back({listening_.fd.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
        for (const auto& c : connections) {
            const bool streaming = c->state == Connection::State::Streaming;
            const bool writes = c->state == Connection::State::Writing || streaming;
            // An answer being written reads nothing: a client sending on would wake us for ever.
            const bool reads = c->state != Connection::State::Writing;
            polled.push_back({c->fd.get(), pollEvents(reads, writes && c->pending()), 0});
            // An idle stream has no deadline; it only needs waking for its next heartbeat.
            if (!streaming || c->pending()) {
                next = std::min(next, c->deadline);
            } else {
                next = std::min(next, c->lastWrite + limits_.heartbeat);
            }
        }
        // Rounded up: rounding down would wake just before the deadline and spin with a timeout of
        // 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        const int timeoutMs = static_cast<int>(std::max<int64_t>(0, wait.count()));
        if (::poll(polled.data(), polled.size(), timeoutMs) < 0 && errno != EINTR) break;
        if (polled[0].revents) {
            uint64_t count = 0;
            // The read resets the eventfd's counter, however many wakes it holds; left unread, it
            // would make every poll return at once.
            [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
        }
        // The connections polled; those accepted now come after them.
        const size_t polledConnections = connections.size();
        for (size_t i = 0; i < polledConnections; ++i) {
            Connection& c = *connections[i];
            const short events = polled[i + 2].revents;
            if (!events) continue;
            switch (c.state) {
                case Connection::State::Reading:
                    readHead(c);
                    // An answer or a refusal was started. A client that closed is still in Reading
                    // and is counted off at the end of the pass.
                    if (c.state != Connection::State::Reading) --reading;
                    // Tries to send straight away; most of the time this spares a further round
                    // through poll.
                    if (c.pending() && !flush(c)) c.fd.close();
                    break;
                case Connection::State::Writing:
                    if (!flush(c)) c.fd.close();
                    break;
                case Connection::State::Streaming:
                case Connection::State::Lingering:
                    if (events & (POLLIN | POLLHUP | POLLERR)) {
                        // A page sends nothing more: input, an end or an error is a page gone
                        // (a lingering client's input is dropped until it ends).
                        char buffer[kReadChunk];
                        const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
                        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                            (c.state == Connection::State::Streaming && (events & POLLERR))) {
                            c.fd.close();
                            break;
                        }
                    }
                    if ((events & POLLOUT) && !flush(c)) c.fd.close();
                    break;
            }
        }
        // Out of descriptors, say: the waiting client stays queued while others close.
        if (polled[1].revents && !accept(connections, reading))
            acceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
        feedStreams(connections);

        const Clock::time_point after = Clock::now();
        for (auto& c : connections) {
            if (!c->fd.valid()) continue;
            const bool streaming = c->state == Connection::State::Streaming;
            if (after < c->deadline || (streaming && !c->pending())) continue;
            if (c->state == Connection::State::Reading) {
                // Lowered before refuse() changes the state, so the count at the end of the pass
                // does not take this connection off again.
                --reading;
                refuse(*c, 408,
                       format("request headers not complete within %lld ms\n",
                              static_cast<long long>(limits_.headDeadline.count())));
                if (!flush(*c)) c->fd.close();
            } else {
                c->fd.close();  // a stalled answer, or the end of a linger
            }
        }
        // Catches the clients that closed while sending their head, before their entries are
        // erased.
        for (auto& c : connections)
            if (!c->fd.valid() && c->state == Connection::State::Reading) --reading;
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const auto& c) { return !c->fd.valid(); }),
                          connections.end());
    }
    // Every stream gets its end marker if its socket takes it now; then everything closes.
    for (auto& c : connections) {
        if (c->state != Connection::State::Streaming) continue;
        // Drops what was already sent, so that the end marker follows the unsent rest of a message
        // and does not cut into it.
        c->out.erase(0, std::min(c->sent, c->out.size()));
        c->sent = 0;
        if (c->chunked) c->out += "0\r\n\r\n";
        flush(*c);
    }
}

}  // namespace orvanectl
