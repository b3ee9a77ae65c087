/*
 * Attaches ggml RPC servers to the process and later reports whether their connections still
 * stand. An endpoint is first probed over a short-lived socket with deadlines, then handed to
 * ggml's RPC back-end, registered and remembered, so a later request for the same text reuses it
 * without another probe. Outside Windows, the process's own descriptors are scanned for sockets to
 * each server, and those connections are recorded while their peer address can still be read. The
 * loss checks poll these records before remote devices are used or memory on them is freed. Two
 * mutexes guard the server and connection tables; attaching takes the server one first.
 */
#include "common/remote_devices.h"

#include <ggml-rpc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "zelko/common.h"
#include "zelko/internal/logging.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace zelko::llama_plugin {
namespace {

#ifdef _WIN32
using socket_handle = SOCKET;
constexpr socket_handle kNoSocket = INVALID_SOCKET;
void close_socket(socket_handle s) { closesocket(s); }
int poll_sockets(WSAPOLLFD* fds, unsigned long count, int timeout_ms) { return WSAPoll(fds, count, timeout_ms); }
using poll_entry = WSAPOLLFD;
bool set_non_blocking(socket_handle s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
// Reads the thread's last error, so it has to run straight after connect, before another call can
// overwrite it.
bool connect_in_progress() { return WSAGetLastError() == WSAEWOULDBLOCK; }
// Winsock needs WSAStartup before other socket calls. The static runs it once, on first use, and
// keeps the result, so a failed start is not retried.
bool sockets_ready() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}
#else
using socket_handle = int;
constexpr socket_handle kNoSocket = -1;
void close_socket(socket_handle s) { ::close(s); }
int poll_sockets(pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
using poll_entry = pollfd;
bool set_non_blocking(socket_handle s) {
    const int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
bool connect_in_progress() { return errno == EINPROGRESS; }
bool sockets_ready() { return true; }
#endif

// Takes the platform's own error code, whether from the last failed call or from SO_ERROR. Windows
// gets just the number, because strerror does not cover Winsock codes.
std::string socket_error_text(int error) {
#ifdef _WIN32
    return "error " + std::to_string(error);
#else
    return std::strerror(error);
#endif
}

std::string last_socket_error() {
#ifdef _WIN32
    return socket_error_text(WSAGetLastError());
#else
    return socket_error_text(errno);
#endif
}

// Sole owner of a socket handle. It cannot be copied, since two owners would close the same handle
// twice, and the second close could hit a descriptor already reused elsewhere. Ownership moves by
// swap.
class Socket {
public:
    Socket() = default;
    explicit Socket(socket_handle handle) : handle_(handle) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (handle_ != kNoSocket) close_socket(handle_);
    }
    socket_handle get() const { return handle_; }
    void swap(Socket& other) noexcept { std::swap(handle_, other.handle_); }

private:
    socket_handle handle_ = kNoSocket;
};

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll treats a negative timeout as a wait without limit. With 0 it still
// looks once, so a socket that is already ready succeeds even after the deadline.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the socket can be written (events POLLOUT) or read (POLLIN), or the deadline passes.
bool wait_for(socket_handle s, short events, Clock::time_point deadline) {
    poll_entry entry{};
    entry.fd = s;
    entry.events = events;
    for (;;) {
        const int ready = poll_sockets(&entry, 1, remaining_ms(deadline));
        // Hang-up and error also end the wait as true: the caller's next call on the socket,
        // SO_ERROR, send or recv, then tells the actual outcome.
        if (ready > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready == 0) return false;
#ifndef _WIN32
        // A signal interrupted the wait. The next round computes the remaining time afresh, so
        // repeated signals do not extend the deadline.
        if (errno == EINTR) continue;
#endif
        return false;
    }
}

// Splits at the last colon, so "gpu1:50052" gives "gpu1" and "50052". Both halves must be
// non-empty and the port must be decimal digits from 1 to 65535. On false, host and port may
// already have been overwritten.
bool split_endpoint(const std::string& endpoint, std::string& host, std::string& port) {
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == endpoint.size()) return false;
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
    // Five digits are enough for 65535, and the limit keeps atoi below within the range of int.
    if (port.size() > 5) return false;
    for (const char c : port)
        if (c < '0' || c > '9') return false;
    const int number = std::atoi(port.c_str());
    return number > 0 && number < 65536;
}

// The handshake ggml's client opens every connection with: the command byte 14 (hello), the 8-byte
// length 24 of its request and 24 zero bytes. The answer is an 8-byte length and the server's protocol
// version (major, minor, patch) first.
constexpr std::uint8_t kHelloCommand = 14;
constexpr std::uint64_t kHelloRequestBytes = 24;
// Upper limit for the length a server announces, and the size of the buffer its answer is read
// into.
constexpr std::uint64_t kLargestHelloAnswer = 4096;

// Connects within the deadline; "" on success, else why not.
std::string connect_within(const std::string& host, const std::string& port, Clock::time_point deadline,
                           Socket& connected) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is already known to be digits, so no service name lookup is wanted.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        return "cannot resolve the host name";
    }
    // Replaced by the reason of the latest address that fails to connect; it stands if no socket
    // could be created or prepared.
    std::string why = "no address to connect to";
    // Tries the resolved addresses in order until one connects. They share one deadline: if the
    // first uses it up, each later one gets only an immediate look. Every continue destroys
    // `attempt` and so closes its socket.
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Socket attempt(::socket(address->ai_family, address->ai_socktype, address->ai_protocol));
        if (attempt.get() == kNoSocket || !set_non_blocking(attempt.get())) continue;
        // The socket is non-blocking, so connect normally returns at once with "in progress"; only
        // another error rules the address out here.
        if (::connect(attempt.get(), address->ai_addr, static_cast<socklen_t>(address->ai_addrlen)) != 0 &&
            !connect_in_progress()) {
            why = "the connection failed (" + last_socket_error() + ")";
            continue;
        }
        if (!wait_for(attempt.get(), POLLOUT, deadline)) {
            why = "no connection within " + std::to_string(kRemoteTimeoutMs) + " ms";
            continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        // Being writable only means that the attempt has ended. SO_ERROR tells whether it
        // succeeded: 0 is connected, anything else is the reason for the failure.
        getsockopt(attempt.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        if (error != 0) {
            why = "the connection failed (" + socket_error_text(error) + ")";
            continue;
        }
        freeaddrinfo(found);
        // The caller's empty Socket takes the handle and `attempt` is left with kNoSocket, so its
        // destructor does not close the new connection.
        connected.swap(attempt);
        return "";
    }
    freeaddrinfo(found);
    return why;
}

// send may take only part of the data, so the loop advances by what was accepted and waits again.
// The deadline covers the whole buffer, not each piece.
bool send_all(socket_handle s, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!wait_for(s, POLLOUT, deadline)) return false;
        const auto sent = ::send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receive_all(socket_handle s, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!wait_for(s, POLLIN, deadline)) return false;
        const auto got = ::recv(s, reinterpret_cast<char*>(data), static_cast<int>(size), 0);
        // 0 means that the peer closed its side before `size` bytes had arrived, which counts as
        // failure just like an error.
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Builds the value from the last byte down, so the result does not depend on the host's byte
// order: 24 followed by seven zero bytes gives 24.
std::uint64_t little_endian(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// "" when a ggml RPC server of this build's protocol answers at host:port; else why not.
std::string probe(const std::string& host, const std::string& port) {
    if (!sockets_ready()) return "the socket library did not start";
    const Clock::time_point connect_deadline = Clock::now() + std::chrono::milliseconds(kRemoteTimeoutMs);
    Socket connection;
    if (std::string why = connect_within(host, port, connect_deadline, connection); !why.empty()) return why;

    // The handshake gets a fresh allowance of kRemoteTimeoutMs, so a slow connect does not eat
    // into the server's time to answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kRemoteTimeoutMs);
    std::array<std::uint8_t, 1 + 8 + kHelloRequestBytes> hello{};
    hello[0] = kHelloCommand;
    // The length is 8 bytes, lowest first. 24 fits into the first one, and the other seven, like
    // the request body, are already zero from the initialiser.
    hello[1] = static_cast<std::uint8_t>(kHelloRequestBytes);
    if (!send_all(connection.get(), hello.data(), hello.size(), deadline)) return "the handshake could not be sent";
    std::array<std::uint8_t, 8> length{};
    if (!receive_all(connection.get(), length.data(), length.size(), deadline)) {
        return "no handshake answer within " + std::to_string(kRemoteTimeoutMs) +
               " ms (not a ggml RPC server, or one busy with another client)";
    }
    const std::uint64_t size = little_endian(length.data());
    // Checked before reading: at least 3 bytes, because the version is taken from answer[0] to
    // answer[2], and at most the size of the buffer that receive_all fills.
    if (size < 3 || size > kLargestHelloAnswer) return "the handshake answer is not a ggml RPC server's";
    std::array<std::uint8_t, kLargestHelloAnswer> answer{};
    if (!receive_all(connection.get(), answer.data(), static_cast<std::size_t>(size), deadline)) {
        return "the handshake answer was cut short";
    }
    // Only the major version decides; minor and patch merely appear in the message.
    if (answer[0] != RPC_PROTO_MAJOR_VERSION) {
        return "the server speaks RPC protocol " + std::to_string(answer[0]) + "." + std::to_string(answer[1]) + "." +
               std::to_string(answer[2]) + ", this build " + std::to_string(RPC_PROTO_MAJOR_VERSION) + "." +
               std::to_string(RPC_PROTO_MINOR_VERSION) + "." + std::to_string(RPC_PROTO_PATCH_VERSION);
    }
    return "";
}

// The servers attached in this process; ggml offers no way to remove one.
std::mutex attached_mutex;
// Keyed by the endpoint text as given, so two spellings of one server are two entries. Callers
// must hold attached_mutex while they use the map.
std::map<std::string, ggml_backend_reg_t>& attached() {
    static std::map<std::string, ggml_backend_reg_t> servers;
    return servers;
}

using AddServer = ggml_backend_reg_t (*)(const char* endpoint);

#ifndef _WIN32
// The remote endpoint "host:port" of a connected TCP socket, or "".
std::string peer_of(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // Fails for sockets without a peer, such as listening ones or connections that have already
    // broken down.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "";
    }
    return std::string(host) + ":" + port;
}

// Idle connections are probed by the kernel: a server whose machine or link went away between calls
// then shows as an error on the connection within about kKeepAliveIdleS + kKeepAliveCount x
// kKeepAliveIntervalS seconds, instead of a wait without limit in the next call.
constexpr int kKeepAliveIdleS = 2;
constexpr int kKeepAliveIntervalS = 1;
constexpr int kKeepAliveCount = 3;

// Sets when probing starts, the gap between probes and how many may go unanswered: with 2, 1 and 3
// a vanished peer shows after about 2 + 3 x 1 = 5 seconds of silence.
void keep_alive(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
}

// A connection ggml opened to a server, known by its descriptor and the socket behind it: once a
// connection fails it has no peer address any more, so it is recognised by what was seen before.
struct Connection {
    int fd;
    // Inode number from fstat. Descriptor numbers are reused after a close, so `fd` alone could
    // come to mean an unrelated file.
    ino_t socket;
};
std::mutex connections_mutex;
// Keyed by numeric "ip:port". Callers must hold connections_mutex while they use the map or a list
// inside it.
std::map<std::string, std::vector<Connection>>& connections() {
    static std::map<std::string, std::vector<Connection>> known;
    return known;
}

// False when the connection was closed, reset or timed out, or holds bytes nobody asked for.
bool usable(int fd) {
    // Polled with timeout 0, so it returns at once; no event, or a failed poll, counts as usable.
    // Pending input counts as unusable, so this must run between calls: an answer still under way
    // to a request would look like a fault.
    pollfd state{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (poll(&state, 1, 0) <= 0) return true;
    if ((state.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return false;
    return (state.revents & POLLIN) == 0;
}

// False when one of this process's TCP connections to `address` ("ip:port") is no longer usable. Every
// connection seen is kept alive (above) from then on.
bool connections_open(const std::string& address) {
    std::lock_guard<std::mutex> lock(connections_mutex);
    std::vector<Connection>& known = connections()[address];
    // ggml closed these itself (the descriptor is gone or holds another file now).
    std::erase_if(known, [](const Connection& c) {
        struct stat info {};
        return fstat(c.fd, &info) != 0 || info.st_ino != c.socket;
    });
    // Walks the process's open descriptors to find connections opened since the last look. Where
    // this directory cannot be opened, the list keeps just what it had.
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(fds)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            // Skips "." and "..", which are not numbers, and the descriptor of this directory
            // listing itself.
            if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
            struct stat info {};
            if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
            const bool seen = std::any_of(known.begin(), known.end(), [&](const Connection& c) { return c.fd == fd; });
            // Recorded descriptors are passed over first, so none is listed twice and a broken
            // one, whose peer can no longer be read, keeps its entry.
            if (seen || peer_of(static_cast<int>(fd)) != address) continue;
            keep_alive(static_cast<int>(fd));
            known.push_back({static_cast<int>(fd), info.st_ino});
        }
        closedir(fds);
    }
    // An empty list gives true: with no connection on record there is nothing that could have been
    // lost.
    return std::all_of(known.begin(), known.end(), [](const Connection& c) { return usable(c.fd); });
}

// The numeric "ip:port" forms of `endpoint`, as getpeername reports them.
std::vector<std::string> numeric_addresses(const std::string& endpoint) {
    std::vector<std::string> addresses;
    std::string host, port;
    if (!split_endpoint(endpoint, host, port)) return addresses;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return addresses;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        char numeric[NI_MAXHOST];
        if (getnameinfo(address->ai_addr, address->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) ==
            0) {
            addresses.push_back(std::string(numeric) + ":" + port);
        }
    }
    freeaddrinfo(found);
    return addresses;
}
#endif

}  // namespace

// The shortest name accepted has 6 characters: "RPC[", one character and "]". The length less 5 is
// the text between the brackets: "RPC[gpu1:50052]" has 15 characters and yields the 10 of
// "gpu1:50052". `endpoint` is left alone on false.
bool remote_endpoint(const char* device_name, std::string& endpoint) {
    if (device_name == nullptr) return false;
    const std::size_t length = std::strlen(device_name);
    if (length < 6 || std::strncmp(device_name, "RPC[", 4) != 0 || device_name[length - 1] != ']') return false;
    endpoint.assign(device_name + 4, length - 5);
    return true;
}

// Appends the server's devices to `devices` without clearing it; on an error return nothing has
// been added.
int attach_remote_server(const char* log_prefix, const std::string& endpoint, std::vector<ggml_backend_dev_t>& devices) {
    std::string host, port;
    if (!split_endpoint(endpoint, host, port)) {
        ZELKO_ERROR("{}: remote device 'RPC[{}]' does not name host:port", log_prefix, endpoint);
        return ZELKO_ERROR_INVALID_INPUT;
    }
    // Held through the probe and the registration, so two threads asking for the same new endpoint
    // cannot both register it: the second waits and then finds the entry. Other users of the table
    // wait too.
    std::lock_guard<std::mutex> lock(attached_mutex);
    ggml_backend_reg_t server = nullptr;
    if (const auto known = attached().find(endpoint); known != attached().end()) {
        server = known->second;
    } else {
        // Both the back-end and its function are looked up by name at run time, so an installation
        // without RPC ends in an error code here.
        ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
        auto add_server = rpc != nullptr ? reinterpret_cast<AddServer>(
                                               ggml_backend_reg_get_proc_address(rpc, "ggml_backend_rpc_add_server"))
                                         : nullptr;
        if (add_server == nullptr) {
            ZELKO_ERROR("{}: remote device 'RPC[{}]': ggml's RPC back-end is not installed", log_prefix, endpoint);
            return ZELKO_ERROR_UNKNOWN_DEVICE;
        }
        // Probing comes before ggml is given the endpoint, so an unreachable or incompatible
        // server is turned down with a reason while nothing has been registered yet.
        if (const std::string why = probe(host, port); !why.empty()) {
            ZELKO_ERROR("{}: RPC server {} cannot be used: {}", log_prefix, endpoint, why);
            return ZELKO_ERROR_NETWORK;
        }
        server = add_server(endpoint.c_str());
        if (server == nullptr) {
            ZELKO_ERROR("{}: RPC server {} cannot be used: ggml refused it", log_prefix, endpoint);
            return ZELKO_ERROR_NETWORK;
        }
        ggml_backend_register(server);
        attached().emplace(endpoint, server);
#ifndef _WIN32
        // Called for its side effect: connections open at this point are recorded and kept alive
        // while their peer address is readable. One that broke before it was ever recorded could
        // not be matched to its server later. The result is not needed.
        for (const std::string& address : numeric_addresses(endpoint)) connections_open(address);
#endif
        ZELKO_INFO("{}: attached RPC server {} ({} devices)", log_prefix, endpoint, ggml_backend_reg_dev_count(server));
    }
    for (std::size_t i = 0; i < ggml_backend_reg_dev_count(server); ++i) devices.push_back(ggml_backend_reg_dev_get(server, i));
    return ZELKO_SUCCESS;
}

// Takes a comma-separated list: "a:1,,b:2" attaches a:1 and b:2 and skips the empty item. Blanks
// are not trimmed. A server that fails is logged by attach_remote_server and the rest are still
// tried.
void attach_servers_from_environment(const char* log_prefix) {
    const char* listed = std::getenv("ZELKO_RPC_SERVERS");
    if (listed == nullptr) return;
    std::string_view servers = listed;
    while (!servers.empty()) {
        const std::size_t comma = servers.find(',');
        const std::string endpoint(servers.substr(0, comma));
        // The last item needs its own case: npos + 1 wraps to 0, which would select the whole
        // string again and loop forever.
        servers = comma == std::string_view::npos ? std::string_view() : servers.substr(comma + 1);
        std::vector<ggml_backend_dev_t> devices;
        if (!endpoint.empty()) attach_remote_server(log_prefix, endpoint, devices);
    }
}

bool remote_servers_attached() {
    std::lock_guard<std::mutex> lock(attached_mutex);
    return !attached().empty();
}

// Goes by the registry's name, of which only the first three characters are compared, so longer
// names beginning with "RPC" match as well. A null device is not remote.
bool is_remote_device(ggml_backend_dev_t device) {
    ggml_backend_reg_t registry = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    const char* name = registry != nullptr ? ggml_backend_reg_name(registry) : nullptr;
    return name != nullptr && std::strncmp(name, "RPC", 3) == 0;
}

namespace {

// The endpoint of the first remote server among `devices` whose connection is gone; "" when none is.
std::string lost_server(const std::vector<ggml_backend_dev_t>& devices) {
#ifndef _WIN32
    for (ggml_backend_dev_t device : devices) {
        if (!is_remote_device(device)) continue;
        // A remote device's description is its server's endpoint.
        const char* endpoint = ggml_backend_dev_description(device);
        if (endpoint == nullptr) continue;
        // The name is resolved again on each check. If that fails there are no addresses to look
        // at, and the server is not reported as lost.
        for (const std::string& address : numeric_addresses(endpoint)) {
            if (!connections_open(address)) return endpoint;
        }
    }
#else
    (void)devices;
#endif
    return "";
}

}  // namespace

// Turns a lost connection into an error code before the devices are used. On Windows lost_server
// finds nothing, so this returns success there.
int check_remote_devices(const char* log_prefix, const std::vector<ggml_backend_dev_t>& devices) {
    const std::string lost = lost_server(devices);
    if (lost.empty()) return ZELKO_SUCCESS;
    ZELKO_ERROR("{}: RPC server {} closed its connection or stopped answering; the model's layers there are lost",
                log_prefix, lost);
    return ZELKO_ERROR_NETWORK;
}

// The same test for the moment of release: on true the caller must leave out freeing the model and
// context.
bool remote_memory_lost(const char* log_prefix, const std::vector<ggml_backend_dev_t>& devices) {
    const std::string lost = lost_server(devices);
    if (lost.empty()) return false;
    ZELKO_WARN("{}: RPC server {} is gone: the model and context are left allocated rather than freed, which "
               "would end the process",
               log_prefix, lost);
    return true;
}

}  // namespace zelko::llama_plugin
