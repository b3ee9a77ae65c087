/*
 * Moves HTTP connections between one watching thread and two fixed groups of workers. An accepted
 * socket becomes a Connection with a single owner at a time: the watcher collects bytes until a
 * request head is complete, then queues it for the group its method selects. A worker lets the
 * library parse and answer through a stream over those bytes, and hands the connection back either
 * to wait for its next request or to be drained and closed. One mutex guards the queues and stop
 * flags, and a pipe wakes the watcher out of poll.
 */
#include "http_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zelko::cli::serve {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr std::size_t kMaxRequestsPerConnection = 1000;
constexpr auto kLingerTime = seconds(2);
constexpr std::size_t kLingerBytes = 64u << 20;
constexpr std::size_t kReleaseAfterBytes = 1u << 20;

// A deadline already past gives 0, so poll checks once and returns; a negative timeout would make
// it wait without limit.
int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// An interrupted poll is repeated with the time that is left, because the timeout is computed anew
// from the fixed deadline on each round.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd item{fd, events, 0};
        const int n = ::poll(&item, 1, milliseconds_until(deadline));
        // A hang-up without an error counts as ready, so the caller's next recv or send finds out
        // what happened. An error counts as ready only when the requested event is reported with
        // it.
        if (n > 0) return (item.revents & (POLLERR | POLLNVAL)) == 0 || (item.revents & events) != 0;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// True while the client has neither closed nor half-closed its end. Never blocks.
bool peer_alive(int fd) {
    // POLLRDHUP reports a half-close even while unread bytes are still queued, which the peek
    // below would not notice, since it would find a byte.
    pollfd item{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&item, 1, 0) <= 0) return true;
    if (item.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
    char byte;
    // MSG_PEEK leaves the byte in the socket for the real reader. A result of 0 is an orderly end
    // of the connection, while EAGAIN or EINTR says nothing against the client.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n != 0 && !(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Sends first and polls only when the socket's buffer is full, so a small answer costs one call.
// The deadline is set once by the caller and is not extended by partial progress. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE that would end the
// process.
bool write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

// The result is the offset just past the blank line, or npos while the head is incomplete. For
// "GET / HTTP/1.1\r\n\r\n" the match is at 14 and the result is 18.
std::size_t head_end(const std::string& buffer) {
    const auto at = buffer.find("\r\n\r\n");
    return at == std::string::npos ? std::string::npos : at + 4;
}

// rfind with position 0 tests only the start of the buffer, and the space after the method keeps a
// longer method name from matching.
bool quick_request(const std::string& buffer) { return buffer.rfind("GET ", 0) == 0 || buffer.rfind("HEAD ", 0) == 0; }

// What the transport reads from a request head itself: the request line's method and path, and a
// declared body length (-1: none or not a plain number, left to the library).
struct Head {
    std::string method, path;
    long long content_length = -1;
    bool chunked = false;
};

// Needs a complete head, with `end` taken from head_end: line_end is used without a check because
// such a head contains at least one CRLF.
Head read_head(const std::string& buffer, std::size_t end) {
    Head head;
    const std::size_t line_end = buffer.find("\r\n");
    const std::string line = buffer.substr(0, line_end);
    const auto space = line.find(' ');
    head.method = line.substr(0, space);
    // For "POST /v1/x HTTP/1.1" the first space is at 4 and the second at 10, so 5 characters from
    // offset 5 give "/v1/x". Without a second space the count is huge and substr stops at the end
    // of the line.
    if (space != std::string::npos) head.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    std::size_t at = line_end + 2;
    while (at < end) {
        const std::size_t next = buffer.find("\r\n", at);
        if (next == std::string::npos || next == at) break;
        const std::string field = buffer.substr(at, next - at);
        at = next + 2;
        const auto colon = field.find(':');
        if (colon == std::string::npos) continue;
        std::string name = field.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = field.substr(colon + 1);
        // A value of nothing but blanks becomes empty: the first erase removes it all, and in the
        // second npos + 1 wraps to 0, which is valid on an empty string.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (name == "transfer-encoding") head.chunked = true;
        if (name != "content-length") continue;
        // 18 digits always fit in a long long, whose maximum has 19, so stoll below cannot throw
        // for range; the digit test rules out signs and text.
        if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
            head.content_length = -1;
            break;
        }
        head.content_length = std::stoll(value);
    }
    return head;
}

std::string status_answer(int status, const char* reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// On failure, or for a family other than IPv4 and IPv6, the caller gets an empty address and port
// 0. Ports arrive in network byte order, hence ntohs.
void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ip.clear();
    port = 0;
    if (result != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// One request's reads and writes for the library: what the transport already read comes first, and a
// read takes no byte beyond what the library asks for, so a pipelined request stays for the next turn.
class BufferedStream final : public httplib::Stream {
public:
    BufferedStream(int fd, std::string& buffer)
        : fd_(fd), buffer_(buffer), started_(Clock::now()), body_deadline_(started_ + seconds(kBodyTimeoutSeconds)) {}
    // Only the bytes the library consumed leave the connection's buffer. The stream must therefore
    // be destroyed before the buffer is searched for the next request, which holds because it is
    // local to serve_one.
    ~BufferedStream() override { buffer_.erase(0, offset_); }

    bool is_readable() const override { return offset_ < buffer_.size(); }
    bool wait_readable() const override {
        return offset_ < buffer_.size() || wait_for(fd_, POLLIN, read_deadline());
    }
    bool wait_writable() const override {
        // Checking the peer as well makes a streamed answer stop when the client has gone, even if
        // the socket would still accept bytes.
        return wait_for(fd_, POLLOUT, Clock::now() + seconds(kIoTimeoutSeconds)) && peer_alive(fd_);
    }
    bool is_peer_alive() const override { return peer_alive(fd_); }

    ssize_t read(char* ptr, size_t size) override {
        // Buffered bytes are returned alone, even if fewer than asked for; the socket is touched
        // only by a later call, so a short read here never waits.
        if (offset_ < buffer_.size()) {
            const std::size_t n = std::min(size, buffer_.size() - offset_);
            std::memcpy(ptr, buffer_.data() + offset_, n);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
            // A result of 0 is passed on as the end of the connection; only -1 reports an error or
            // a timeout.
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLIN, read_deadline())) continue;
            return -1;
        }
    }
    ssize_t write(const char* ptr, size_t size) override {
        return write_all(fd_, ptr, size, Clock::now() + seconds(kIoTimeoutSeconds)) ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }
    time_t duration() const override {
        return std::chrono::duration_cast<seconds>(Clock::now() - started_).count();
    }

private:
    // Each wait gets 5 seconds, cut short by the 60 seconds counted from the stream's creation: a
    // wait begun 58 seconds in has 2 seconds left. A client sending a few bytes at a time cannot
    // renew its time that way.
    Clock::time_point read_deadline() const {
        return std::min(body_deadline_, Clock::now() + seconds(kIoTimeoutSeconds));
    }

    int fd_;
    std::string& buffer_;
    std::size_t offset_ = 0;
    Clock::time_point started_;
    Clock::time_point body_deadline_;
};

// Runs each accepted socket's task at once on the accepting thread: handing it over never blocks.
class InlineQueue final : public httplib::TaskQueue {
public:
    // Running the task on the accepting thread is acceptable because process_and_close_socket only
    // adopts the socket and returns.
    bool enqueue(std::function<void()> fn) override {
        fn();
        return true;
    }
    void shutdown() override {}
};

}  // namespace

namespace {

struct Connection {
    int fd = -1;
    std::string buffer;
    Clock::time_point deadline;
    Clock::time_point since;  // waiting for its next request head since
    std::size_t served = 0;
    bool fresh = true;      // just accepted: may be turned away when every place is taken
    bool placed = false;    // counted against the limit
    bool draining = false;  // answered and closing: what the client still sends is read and dropped
    std::size_t drained = 0;
};
using ConnectionPtr = std::unique_ptr<Connection>;

}  // namespace

class TransportServer::Transport {
public:
    // The pipe must exist before the watcher starts, since its first poll uses it. At least one
    // worker of each kind is started, because a queue without a worker would never empty.
    Transport(TransportServer& server, TransportOptions options) : server_(server), options_(std::move(options)) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make the transport's pipe");
        reactor_ = std::thread([this] { watch(); });
        for (std::size_t i = 0; i < std::max<std::size_t>(options_.workers, 1); ++i)
            workers_.emplace_back([this] { work(false); });
        for (std::size_t i = 0; i < std::max<std::size_t>(options_.quick_workers, 1); ++i)
            workers_.emplace_back([this] { work(true); });
    }

    ~Transport() { close(); }

    void adopt(int fd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Turns off Nagle's delay, so small writes such as single streamed events leave at once
        // instead of waiting for earlier data to be acknowledged.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        hand_to_watcher(std::move(connection));
    }

    // A repeated call returns at once, which lets the destructors call it after an explicit close.
    // All threads are joined before the queues are emptied and the pipe is closed, so none can
    // still be using them.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return;
            // Set under the mutex the workers wait with, so a worker cannot test the flag, miss
            // the notification and then sleep for good.
            closed_ = stopping_ = true;
        }
        main_ready_.notify_all();
        quick_ready_.notify_all();
        wake();
        for (auto& worker : workers_) worker.join();
        if (reactor_.joinable()) reactor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto* queue : {&incoming_, &main_queue_, &quick_queue_})
            for (auto& connection : *queue) drop(std::move(connection));
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

private:
    void wake() {
        const char byte = 1;
        // The write may fail when the pipe is full, which does no harm: the bytes already in it
        // will wake the watcher.
        [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
    }

    void drop(ConnectionPtr connection) {
        if (!connection) return;
        ::close(connection->fd);
        // Only a connection that was counted gives a place back; one refused at the limit never
        // took one, and subtracting for it would upset the count.
        if (connection->placed) placed_.fetch_sub(1);
    }

    void hand_to_watcher(ConnectionPtr connection) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopping_) {
                incoming_.push_back(std::move(connection));
                connection = nullptr;
            }
        }
        // Still set only when stopping: once close() has emptied the queues nothing would take the
        // connection out again, so it is closed here. This runs after the lock is released.
        if (connection) return drop(std::move(connection));
        wake();
    }

    void hand_to_worker(ConnectionPtr connection) {
        // Decided before the move, because the connection is gone by the time the matching workers
        // are notified.
        const bool quick = quick_request(connection->buffer);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopping_) {
                (quick ? quick_queue_ : main_queue_).push_back(std::move(connection));
                connection = nullptr;
            }
        }
        if (connection) return drop(std::move(connection));
        (quick ? quick_ready_ : main_ready_).notify_one();
    }

    // An answer that closes the connection: the client may still be sending (a body refused before it
    // was read); reading that for a short while lets it see the answer instead of a reset.
    void linger(ConnectionPtr connection) {
        ::shutdown(connection->fd, SHUT_WR);
        // A draining connection is never parsed again, so leftover pipelined bytes are thrown
        // away. Its deadline is fixed here and neither the watcher nor receive extends it; it ends
        // after 2 seconds, after more than 64 MiB, or when the client closes.
        connection->draining = true;
        connection->buffer.clear();
        connection->deadline = Clock::now() + kLingerTime;
        hand_to_watcher(std::move(connection));
    }

    // Turns away a connection over the limit: no place is free for it.
    void refuse(ConnectionPtr connection, int status, const char* reason) {
        const std::string answer = status_answer(status, reason, options_.refusal_body(status));
        // Runs on the watching thread, where a slow client would hold up all the others, so the
        // write gets 100 milliseconds rather than the workers' 5 seconds.
        write_all(connection->fd, answer.data(), answer.size(), Clock::now() + std::chrono::milliseconds(100));
        linger(std::move(connection));
    }

    void start_waiting(Connection& connection, Clock::time_point now) {
        connection.since = now;
        // Leftover bytes mean the next head has already begun and get 10 seconds; an empty buffer
        // means an idle connection, which gets 5.
        connection.deadline = now + seconds(connection.buffer.empty() ? kIdleTimeoutSeconds : kHeadTimeoutSeconds);
    }

    // The watching thread: every connection between two requests, a request head being received, or an
    // answered connection being drained.
    void watch() {
        std::vector<ConnectionPtr> watched;
        std::vector<pollfd> items;
        for (;;) {
            std::deque<ConnectionPtr> arrived;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) break;
                // Taking the whole batch lets the loop below run unlocked. That is required:
                // hand_to_worker and refuse lock the same mutex, which is not recursive.
                arrived.swap(incoming_);
            }
            const auto now = Clock::now();
            for (std::size_t i = 0; i < arrived.size(); ++i) {
                ConnectionPtr& connection = arrived[i];
                if (!connection->draining) start_waiting(*connection, now);
                // Cleared on the first pass, so a connection coming back from a worker is neither
                // weighed against the limit nor counted a second time.
                const bool fresh = std::exchange(connection->fresh, false);
                if (fresh && placed_.load() >= options_.max_connections) {
                    // Make room: the connection waiting longest goes (draining ones first).
                    auto oldest = std::min_element(watched.begin(), watched.end(), [](const auto& a, const auto& b) {
                        // false sorts before true, so draining connections come first and the
                        // earliest `since` decides among equals: one draining since second 9 goes
                        // before one waiting since second 3. Connections held by workers are not
                        // in `watched` and cannot be chosen.
                        return std::make_pair(!a->draining, a->since) < std::make_pair(!b->draining, b->since);
                    });
                    if (oldest != watched.end()) {
                        drop(std::move(*oldest));
                        watched.erase(oldest);
                    } else {
                        refuse(std::move(connection), 503, "Service Unavailable");
                        continue;
                    }
                }
                if (fresh) {
                    connection->placed = true;
                    placed_.fetch_add(1);
                }
                if (!connection->draining && head_end(connection->buffer) != std::string::npos) {
                    hand_to_worker(std::move(connection));
                    continue;
                }
                watched.push_back(std::move(connection));
            }

            // Entry 0 is the wake pipe, so watched[i] belongs to items[i + 1]; `watched` must not
            // change between here and the loop that reads the events.
            items.assign(1, pollfd{wake_[0], POLLIN, 0});
            auto next = now + seconds(1);
            for (const auto& connection : watched) {
                items.push_back(pollfd{connection->fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
                // The sleep ends at the nearest deadline and lasts at most one second, so timeouts
                // are noticed even when no socket has anything to report.
                next = std::min(next, connection->deadline);
            }
            const int ready = ::poll(items.data(), items.size(), milliseconds_until(next));
            if (ready < 0 && errno != EINTR) break;
            if (items[0].revents & POLLIN) {
                char sink[64];
                // The read end does not block, so this empties the pipe and stops; many wake-ups
                // collapse into one pass.
                while (::read(wake_[0], sink, sizeof sink) > 0) {
                }
            }
            const auto after = Clock::now();
            std::vector<ConnectionPtr> kept;
            kept.reserve(watched.size());
            for (std::size_t i = 0; i < watched.size(); ++i) {
                // A connection handed on leaves a null pointer behind, and those go away when
                // `kept` replaces `watched`.
                ConnectionPtr& connection = watched[i];
                const short events = items[i + 1].revents;
                if (events != 0 && !receive(*connection, after)) {
                    drop(std::move(connection));
                    continue;
                }
                if (!connection->draining && head_end(connection->buffer) != std::string::npos) {
                    hand_to_worker(std::move(connection));
                    continue;
                }
                // Tested after the search for a complete head, because the buffer may also hold
                // body bytes that arrived with it. No request line has been parsed at this point,
                // hence the dashes in the log.
                if (!connection->draining && connection->buffer.size() > kMaxHeadBytes) {
                    options_.log("-", "-", 431);
                    refuse(std::move(connection), 431, "Request Header Fields Too Large");
                    continue;
                }
                // Checked last, so a head completed by the bytes just read is still served even if
                // its time ran out in the same pass.
                if (after >= connection->deadline) {
                    drop(std::move(connection));
                    continue;
                }
                kept.push_back(std::move(connection));
            }
            watched.swap(kept);
        }
        for (auto& connection : watched) drop(std::move(connection));
    }

    // Reads what has arrived; false when the connection is to close (the client closed, an error, or a
    // drained connection that had its time).
    bool receive(Connection& connection, Clock::time_point now) {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                // An empty socket is the normal end of the loop and keeps the connection; any
                // other error closes it.
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (connection.draining) {
                connection.drained += static_cast<std::size_t>(n);
                if (connection.drained > kLingerBytes) return false;
                continue;
            }
            // The first byte of a head starts the head's own, longer clock.
            if (connection.buffer.empty()) connection.deadline = now + seconds(kHeadTimeoutSeconds);
            connection.buffer.append(chunk, static_cast<std::size_t>(n));
            // Stops as soon as the head is complete, leaving the rest of a large body in the
            // socket for the worker's stream instead of gathering it in memory here.
            if (head_end(connection.buffer) != std::string::npos || connection.buffer.size() > kMaxHeadBytes)
                return true;
        }
    }

    void work(bool quick) {
        auto& queue = quick ? quick_queue_ : main_queue_;
        auto& ready = quick ? quick_ready_ : main_ready_;
        for (;;) {
            ConnectionPtr connection;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready.wait(lock, [&] { return stopping_ || !queue.empty(); });
                // Unlike a finished queue, stopping abandons what is still queued; close() drops
                // those connections after joining the workers.
                if (stopping_) return;
                connection = std::move(queue.front());
                queue.pop_front();
            }
            serve(std::move(connection), quick);
        }
    }

    // Answers the requests whose heads have arrived, in order, then gives the connection back.
    void serve(ConnectionPtr connection, bool quick) {
        for (;;) {
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopping = stopping_;
            }
            // The 1000th request is still answered, but as the last one, so the library can
            // announce the close in its answer. The same happens to a request taken up while the
            // server is stopping.
            const bool last = stopping || ++connection->served >= kMaxRequestsPerConnection;
            if (!server_.serve_one(connection->fd, connection->buffer, last) || last) return linger(std::move(connection));
            // Leftover bytes without a complete head go back to the watcher, so no worker waits
            // for a client to finish sending one.
            if (head_end(connection->buffer) == std::string::npos) return hand_to_watcher(std::move(connection));
            // A pipelined request of the other kind changes groups, so a POST behind a GET does
            // not occupy a quick worker. The order of answers holds because the connection moves
            // as a whole.
            if (quick_request(connection->buffer) != quick) return hand_to_worker(std::move(connection));
        }
    }

    friend class TransportServer;
    TransportServer& server_;
    const TransportOptions options_;
    std::mutex mutex_;
    std::condition_variable main_ready_, quick_ready_;
    std::deque<ConnectionPtr> incoming_, main_queue_, quick_queue_;
    bool stopping_ = false;
    bool closed_ = false;
    // Atomic because drop() lowers it from several threads and not always under the mutex; only
    // the watcher raises it.
    std::atomic<std::size_t> placed_{0};  // connections counted against max_connections
    int wake_[2] = {-1, -1};
    std::thread reactor_;
    std::vector<std::thread> workers_;
};

TransportServer::TransportServer(TransportOptions options)
    : transport_(std::make_unique<Transport>(*this, std::move(options))) {
    // The library asks this factory for its task queue when it starts listening and deletes the
    // queue itself.
    new_task_queue = [] { return new InlineQueue; };
}

TransportServer::~TransportServer() { close(); }

void TransportServer::close() { transport_->close(); }

void TransportServer::widen_backlog() {
    const socket_t sock = svr_sock_.load();
    // A second listen on a socket that is already listening only changes its backlog on Linux;
    // before a bind there is no socket and nothing happens.
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

bool TransportServer::process_and_close_socket(socket_t sock) {
    // The socket stays open despite the method's name: the transport owns it from here and closes
    // it in drop().
    transport_->adopt(sock);
    return true;
}

// The buffer must already hold a whole head. What remains in it afterwards is the start of the
// next pipelined request, if there is one.
bool TransportServer::serve_one(socket_t sock, std::string& buffer, bool close_after) {
    const std::size_t end = head_end(buffer);
    const Head head = read_head(buffer, end);
    const TransportOptions& options = transport_->options_;
    // The sign is tested before the cast, since -1 would turn into a huge unsigned number. A body
    // of exactly the limit passes: with 16777216 allowed, 16777217 is refused. A chunked body
    // declares no length and is left to the library.
    if (head.content_length >= 0 && static_cast<unsigned long long>(head.content_length) > options.body_limit) {
        // Refused before the body is read, and before any "100 Continue" could invite it.
        const std::string answer = status_answer(413, "Payload Too Large", options.refusal_body(413));
        write_all(sock, answer.data(), answer.size(), Clock::now() + seconds(kIoTimeoutSeconds));
        options.log(head.method, head.path, 413);
        // The unread body may already have begun in the buffer and must not be taken for another
        // request; returning false sends the connection to be drained.
        buffer.clear();
        return false;
    }
    BufferedStream stream(sock, buffer);
    std::string remote_ip, local_ip;
    int remote_port = 0, local_port = 0;
    stream.get_remote_ip_and_port(remote_ip, remote_port);
    stream.get_local_ip_and_port(local_ip, local_port);
    bool connection_closed = false;
    const bool ok = process_request(stream, remote_ip, remote_port, local_ip, local_port, close_after,
                                    connection_closed, [](httplib::Request&) {});
    // A large body leaves many freed blocks in this thread's heap arena (a parsed JSON document is many
    // small ones), which glibc keeps resident: give them back once the request is gone.
    if (head.chunked || head.content_length > static_cast<long long>(kReleaseAfterBytes)) ::malloc_trim(0);
    // Either result ends the connection: a failed exchange leaves its position in the byte stream
    // unknown, and connection_closed means the library settled on closing.
    return ok && !connection_closed;
}

}  // namespace zelko::cli::serve
