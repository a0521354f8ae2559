// The live view's HTTP server: one thread polls every connection, so a client that sends its
// request slowly, or never reads its answer, holds no thread and no more memory than a bound.
// Only what the view needs: GET and HEAD without bodies, one request per connection, answers
// held in memory and event streams fed from an EventFeed.
#pragma once

#include "internal/unique_fd.hpp"
#include "tools/orvanectl/view_feed.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvanectl {

// A request head as the server reads it. Header names are matched without case.
struct HttpRequest {
    std::string method;
    std::string target;                                        // as sent
    std::string path;                                          // the target up to its query
    int minorVersion = 1;                                      // HTTP/1.0 or HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    // The value of header `name` (lower case); empty when it was not sent.
    std::string header(std::string_view name) const;
};

enum class HeadParse { Incomplete, Complete, Malformed };
// Parses the request head at the start of `bytes` (request line and header lines, each ended
// by CRLF or LF, then an empty line). Incomplete until the empty line arrived. Pure.
HeadParse parseRequestHead(std::string_view bytes, HttpRequest& out);

// An answer. `body` is shared, so that many clients of one large file hold one copy. A HEAD
// request gets the same status and headers without the body.
struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
    std::shared_ptr<const std::string> body;
    // An event stream instead of a body: the server sends "retry: 1000" and then each event
    // the feed publishes, chunked for HTTP/1.1 and ended by closing for HTTP/1.0.
    bool eventStream = false;
    // Kept as long as the connection lives (an event stream's place among the open ones).
    std::shared_ptr<void> hold;

    static HttpReply text(int status, std::string text);
};

// The standard reason phrase of the statuses the view sends.
const char* reasonPhrase(int status);

// Limits of the server; the defaults are the view's. A head is the request line and headers.
struct HttpLimits {
    // A longer head is answered 431.
    size_t maxHeadBytes = 8192;
    // The whole head must arrive within this from the connection, or it is answered 408.
    std::chrono::milliseconds headDeadline{5000};
    // Connections whose head is being read; a newcomer beyond closes the one waiting longest.
    size_t maxReading = 32;
    // Connections open at once; beyond, new ones wait in the kernel's queue.
    size_t maxConnections = 128;
    // An answer or a stream that takes no bytes for this long is dropped.
    std::chrono::milliseconds stallLimit{10000};
    // An event stream with nothing to send writes a comment this often, so that a page that
    // went away is noticed.
    std::chrono::milliseconds heartbeat{5000};
    // After an answer, what the client still sends is read and dropped this long at most
    // before closing, so that the close does not reset the answer away.
    std::chrono::milliseconds lingerLimit{1000};
};

// A bound, listening TCP socket and what it is bound to.
struct ListeningSocket {
    orvane::UniqueFd fd;
    int port = 0;
    bool loopback = false;  // only this machine can connect
};

// Resolves `address` (a numeric address in any spelling the C library takes, or a host name)
// and listens on the first result that binds. Another listener on the same address and port
// makes it fail ("Address already in use"); only a port in TIME_WAIT is reused. Throws
// Failure "could not listen on TEXT: REASON", TEXT being `text`.
ListeningSocket listenOn(const ListenAddress& address, const std::string& text);

// True for an address in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool isLoopback(const sockaddr* address);

// Serves `listening` on a thread of its own from construction until destruction. `route`
// answers each complete request; it runs on the server's thread and must not block. The
// destructor (or stop()) ends every event stream with its end marker and closes every
// connection at once.
class HttpServer {
  public:
    using Route = std::function<HttpReply(const HttpRequest&)>;
    HttpServer(ListeningSocket listening, Route route, EventFeed& feed,
               HttpLimits limits = HttpLimits());
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Tells the server that the feed has a new event (or stopped). Any thread.
    void wake();
    void stop();

  private:
    struct Connection;
    void run();
    // False when accepting failed for a reason other than an empty queue.
    bool accept(std::vector<std::unique_ptr<Connection>>& connections, size_t& reading);
    void readHead(Connection& c);
    // Answers `status` with `text` before the request was read whole (HTTP/1.1).
    void refuse(Connection& c, int status, std::string text);
    void answer(Connection& c, const HttpRequest& request);
    void startWriting(Connection& c, std::string head, std::shared_ptr<const std::string> body);
    void feedStreams(std::vector<std::unique_ptr<Connection>>& connections);
    bool flush(Connection& c);

    ListeningSocket listening_;
    Route route_;
    EventFeed& feed_;
    const HttpLimits limits_;
    orvane::UniqueFd wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orvanectl
