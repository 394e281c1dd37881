#include "shell/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "shell/text.hpp"
#include "shell/unique_fd.hpp"

namespace tw::shell {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A reply beyond this is no answer of our server.
constexpr std::size_t REPLY_CAP = 1 << 20;
// A whole exchange may take this many times its per-step time-out, so a
// trickling peer cannot hold a caller for ever.
constexpr int EXCHANGE_BOUND_FACTOR = 3;

using Socket = UniqueFd;

milliseconds left_until(Clock::time_point until) {
    return std::max(milliseconds(0),
                    std::chrono::duration_cast<milliseconds>(until - Clock::now()));
}

// Waits until the socket is ready for `events`, at most `limit`.
bool wait_ready(int fd, short events, milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, static_cast<int>(left_until(until).count()));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// A connected socket to 127.0.0.1:port in blocking mode, or an invalid one.
Socket connect_loopback(std::uint16_t port, milliseconds limit) {
    Socket sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) return sock;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // An interrupted connect goes on in the background, like one in progress.
        if (errno != EINPROGRESS && errno != EINTR) return Socket(-1);
        if (!wait_ready(sock.fd(), POLLOUT, limit)) return Socket(-1);
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return Socket(-1);
    }
    const int flags = fcntl(sock.fd(), F_GETFL);
    if (flags < 0 || fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Socket(-1);
    return sock;
}

bool set_timeouts(int fd, int timeout_s) {
    const timeval tv{timeout_s, 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// One exchange's socket and its overall bound.
struct Connection {
    Socket sock;
    milliseconds step;
    Clock::time_point deadline;
};

std::optional<Connection> open_connection(std::uint16_t port, int timeout_s) {
    if (timeout_s <= 0) return std::nullopt;
    const milliseconds step(static_cast<long long>(timeout_s) * 1000);
    const auto deadline = Clock::now() + step * EXCHANGE_BOUND_FACTOR;
    Socket sock = connect_loopback(port, step);
    if (!sock.valid() || !set_timeouts(sock.fd(), timeout_s)) return std::nullopt;
    return Connection{std::move(sock), step, deadline};
}

// Sends the request and reads the reply to the end of the stream; nothing
// on any failure, a time-out, the overall bound or an oversized reply.
std::optional<std::string> exchange(const Connection& connection, const std::string& request) {
    const Socket& sock = connection.sock;
    const milliseconds step = connection.step;
    const auto deadline = connection.deadline;
    for (std::size_t sent = 0; sent < request.size();) {
        if (Clock::now() >= deadline) return std::nullopt;
        if (!wait_ready(sock.fd(), POLLOUT, std::min(step, left_until(deadline))))
            return std::nullopt;
        const ssize_t n = send(sock.fd(), request.data() + sent, request.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            sent += static_cast<std::size_t>(n);
        else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return std::nullopt;
    }

    std::string reply;
    char buf[16384];
    for (;;) {
        if (Clock::now() >= deadline) return std::nullopt;
        if (!wait_ready(sock.fd(), POLLIN, std::min(step, left_until(deadline))))
            return std::nullopt;
        const ssize_t n = recv(sock.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return reply;
        if (n > 0) {
            reply.append(buf, static_cast<std::size_t>(n));
            if (reply.size() > REPLY_CAP) return std::nullopt;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::nullopt;
        }
    }
}

// A token that would end or add header lines is never sent.
bool header_safe(std::string_view token) {
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto b = static_cast<unsigned char>(token[i]);
        if (b < 0x20 || b == 0x7F) return false;
        // U+0080..U+009F, the C1 controls, encoded as C2 80..C2 9F.
        if (b == 0xC2 && i + 1 < token.size()) {
            const auto next = static_cast<unsigned char>(token[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<HttpReply> http_request(std::uint16_t port, std::string_view method,
                                      std::string_view path, std::string_view token,
                                      int timeout_s) {
    return http_request(port, method, path, token, timeout_s, peer_owner);
}

std::optional<HttpReply> http_request(std::uint16_t port, std::string_view method,
                                      std::string_view path, std::string_view token,
                                      int timeout_s, const PeerJudge& judge) {
    const auto connection = open_connection(port, timeout_s);
    if (!connection) return std::nullopt;
    std::string request;
    request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    request += "Host: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n";
    // The token goes only to a peer of our own user, judged on this very
    // connection: another listener on the port is not who answers it.
    if (!token.empty() && header_safe(token) && judge(connection->sock.fd()) == PeerOwner::Ours)
        request.append("X-Device-Token: ").append(token).append("\r\n");
    request += "\r\n";

    const auto raw = exchange(*connection, request);
    if (!raw) return std::nullopt;
    const std::string text = utf8_lossy(*raw);
    const std::size_t split = text.find("\r\n\r\n");
    const std::string_view head = std::string_view(text).substr(0, split);
    HttpReply reply;
    if (split != std::string::npos) reply.body = text.substr(split + 4);
    const auto words = split_white_space(head);
    if (words.size() >= 2) reply.status = parse_u16(words[1]).value_or(0);
    return reply;
}

std::optional<std::string> http_get(std::uint16_t port, std::string_view path, int timeout_s) {
    std::string request = "GET ";
    request.append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto connection = open_connection(port, timeout_s);
    if (!connection) return std::nullopt;
    auto raw = exchange(*connection, request);
    if (!raw || !utf8_valid(*raw)) return std::nullopt;
    return raw;
}

bool health_ok(std::uint16_t port) {
    const auto reply = http_get(port, "/api/health", 2);
    return reply && reply->find("\"ok\"") != std::string::npos;
}

bool port_open(std::uint16_t port) {
    return connect_loopback(port, milliseconds(600)).valid();
}

PeerOwner port_owner(std::uint16_t port) {
    const Socket sock = connect_loopback(port, milliseconds(2000));
    return sock.valid() ? peer_owner(sock.fd()) : PeerOwner::None;
}

}  // namespace tw::shell
