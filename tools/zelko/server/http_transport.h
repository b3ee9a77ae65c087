// The server's connections, under cpp-httplib's request parsing and routing. The library would give each
// open connection a thread of its own for as long as it stays open, so a few slow or silent clients could
// hold every thread; here one thread watches every connection that is between requests and hands a
// connection to a worker only once a whole request head has arrived:
// - a request head must arrive within kHeadTimeout of its first byte (or of the connection's last
//   answer), an idle connection is closed after kIdleTimeout, and a head is at most kMaxHeadBytes;
// - at most max_connections are open; a new one beyond that closes the one that has waited longest for
//   its next request head, so a newcomer such as a health check always gets in;
// - GET and HEAD requests (health, model list, chat page) have workers of their own, never taken by
//   generations or slow uploads;
// - requests that arrive together on one connection (pipelined) are answered in order on it;
// - a declared body over the limit gets its 413 at once, before any "100 Continue", and an answer that
//   closes the connection is followed by reading what the client still sends for a short while, so the
//   client reads the answer instead of a reset connection.
// The worker count is fixed at start: the server's threads do not grow with its clients.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zelko::cli::serve {

struct TransportOptions {
    std::size_t workers = 8;        // for requests other than GET and HEAD
    std::size_t quick_workers = 2;  // for GET and HEAD
    std::size_t max_connections = 512;
    std::size_t body_limit = 16u << 20;
    // The JSON body of the answer to a request the transport refuses by itself (413, 431), and the
    // request log line for it.
    std::function<std::string(int status)> refusal_body;
    std::function<void(const std::string& method, const std::string& path, int status)> log;
};

inline constexpr int kHeadTimeoutSeconds = 10;
inline constexpr int kIdleTimeoutSeconds = 5;
inline constexpr int kBodyTimeoutSeconds = 60;  // the whole body of one request
inline constexpr int kIoTimeoutSeconds = 5;     // one read or write that makes no progress
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// An httplib::Server whose connections the transport carries. Call listen_after_bind as usual, from one
// thread; stop() ends the listening, and close() (after listen_after_bind returned) ends every
// connection and joins every thread.
class TransportServer : public httplib::Server {
public:
    explicit TransportServer(TransportOptions options);
    ~TransportServer() override;
    // After a bind: lets the system queue a burst of new connections (the library's own backlog is 5,
    // beyond which a client's handshake waits for retransmissions, seconds each).
    void widen_backlog();
    void close();

    class Transport;

private:
    bool process_and_close_socket(socket_t sock) override;
    friend class Transport;
    // Serves one request whose head is in `buffer`; false when the connection is to close.
    bool serve_one(socket_t sock, std::string& buffer, bool close_after);

    std::unique_ptr<Transport> transport_;
};

}  // namespace zelko::cli::serve
