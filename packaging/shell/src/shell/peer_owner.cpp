// The server side of one connection, asked of the kernel's socket diagnostics
// by its exact addresses, with /proc/net/tcp{,6} as the fall-back. Only the
// socket that really answers counts: a listener elsewhere on the port, such
// as an IPv6-only one, is never that peer.
#include "shell/peer_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shell/text.hpp"
#include "shell/unique_fd.hpp"

namespace tw::shell {

namespace {

struct ServerSide {
    unsigned uid = 0;
    // 0 while no program holds the socket (still queued for accept, or a
    // request or time-wait entry); some kernels then list it as root's.
    unsigned long inode = 0;
    bool listening = false;
};

// The socket's own user once a program holds it, else its listener's.
std::optional<unsigned> uid_of(const std::optional<ServerSide>& side,
                               const std::function<std::optional<ServerSide>()>& listener) {
    if (!side) return std::nullopt;
    if (side->inode != 0) return side->uid;
    const auto queued_by = listener();
    if (!queued_by || !queued_by->listening) return std::nullopt;
    return queued_by->uid;
}

// ---- socket diagnostics -----------------------------------------------------

// The kernel's socket diagnostics, asked with a bounded wait.
UniqueFd open_socket_diag() {
    UniqueFd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    const timeval limit{2, 0};
    if (netlink.valid()) setsockopt(netlink.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return netlink;
}

// The socket the kernel would hand a segment of this connection to: the
// connection's server side, or the listener when there is none. A client
// port of 0 matches no connection and so finds the listener.
std::optional<ServerSide> diag_lookup(int netlink, const TcpEnds& ends) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(ends.server_port);
    message.request.id.idiag_dport = htons(ends.client_port);
    message.request.id.idiag_src[0] = ends.server_addr;
    message.request.id.idiag_dst[0] = ends.client_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink, &message, sizeof message, MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    ssize_t got;
    while ((got = recv(netlink, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {}
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return ServerSide{diag->idiag_uid, diag->idiag_inode, diag->idiag_state == TCP_LISTEN};
    }
    return std::nullopt;
}

// ---- /proc/net/tcp{,6} ----------------------------------------------------

std::string read_proc_file(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// IPv4 addresses as IPv4-mapped IPv6 ones, so both tables compare alike.
in6_addr mapped(std::uint32_t v4) {
    in6_addr a{};
    a.s6_addr[10] = a.s6_addr[11] = 0xFF;
    std::memcpy(&a.s6_addr[12], &v4, sizeof v4);
    return a;
}

struct ProcEntry {
    in6_addr local{}, remote{};
    unsigned long local_port = 0, remote_port = 0;
    ServerSide side;
};

std::optional<unsigned long> parse_hex(std::string_view text) {
    const std::string s(text);
    char* end = nullptr;
    const unsigned long value = std::strtoul(s.c_str(), &end, 16);
    if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
    return value;
}

// "ADDR:PORT", the address being the raw network-order bytes printed as
// native 32-bit words.
bool parse_endpoint(std::string_view text, in6_addr& address, unsigned long& port) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return false;
    std::uint32_t words[4] = {};
    for (std::size_t k = 0; k < hex.size() / 8; ++k) {
        const auto word = parse_hex(hex.substr(k * 8, 8));
        if (!word) return false;
        words[k] = static_cast<std::uint32_t>(*word);
    }
    if (hex.size() == 8)
        address = mapped(words[0]);
    else
        std::memcpy(&address, words, sizeof address);
    const auto p = parse_hex(text.substr(colon + 1));
    if (!p) return false;
    port = *p;
    return true;
}

std::vector<ProcEntry> parse_table(std::string_view table) {
    std::vector<ProcEntry> entries;
    for (const std::string& line : split_lines(table)) {
        // sl local rem st queues timer retrnsmt uid timeout inode ...
        const auto fields = split_white_space(line);
        if (fields.size() < 10) continue;
        ProcEntry e;
        const auto uid = parse_u32(fields[7]);
        const auto inode = parse_u32(fields[9]);
        if (!uid || !inode || !parse_endpoint(fields[1], e.local, e.local_port) ||
            !parse_endpoint(fields[2], e.remote, e.remote_port))
            continue;
        e.side = ServerSide{*uid, *inode, fields[3] == "0A"};
        entries.push_back(e);
    }
    return entries;
}

bool same(const in6_addr& a, const in6_addr& b) { return IN6_ARE_ADDR_EQUAL(&a, &b); }

// The connection's server side in one table, and the listener that would
// have queued it: bound to the server address itself, else to the wildcard.
std::optional<unsigned> uid_in_table(std::string_view table, const in6_addr& wildcard,
                                     const TcpEnds& ends) {
    const in6_addr server = mapped(ends.server_addr);
    const in6_addr client = mapped(ends.client_addr);
    const auto entries = parse_table(table);
    for (const ProcEntry& e : entries) {
        if (e.side.listening || e.local_port != ends.server_port ||
            e.remote_port != ends.client_port || !same(e.local, server) || !same(e.remote, client))
            continue;
        return uid_of(e.side, [&]() -> std::optional<ServerSide> {
            std::optional<ServerSide> found;
            for (const ProcEntry& l : entries) {
                if (!l.side.listening || l.local_port != ends.server_port) continue;
                if (same(l.local, server)) return l.side;
                if (same(l.local, wildcard)) found = l.side;
            }
            return found;
        });
    }
    return std::nullopt;
}

}  // namespace

std::optional<TcpEnds> tcp_ends(int fd) {
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return std::nullopt;
    return TcpEnds{local.sin_addr.s_addr, ntohs(local.sin_port), peer.sin_addr.s_addr,
                   ntohs(peer.sin_port)};
}

PeerOwner owner_of(std::optional<unsigned> server_uid, unsigned our_uid) {
    if (!server_uid) return PeerOwner::Unknown;
    return *server_uid == our_uid ? PeerOwner::Ours : PeerOwner::Foreign;
}

std::optional<unsigned> server_uid_from_diag(const TcpEnds& ends) {
    const UniqueFd netlink = open_socket_diag();
    if (!netlink.valid()) return std::nullopt;
    return uid_of(diag_lookup(netlink.fd(), ends), [&] {
        TcpEnds listener = ends;
        listener.client_port = 0;
        return diag_lookup(netlink.fd(), listener);
    });
}

std::optional<unsigned> server_uid_in(std::string_view tcp, std::string_view tcp6,
                                      const TcpEnds& ends) {
    if (auto uid = uid_in_table(tcp, mapped(htonl(INADDR_ANY)), ends)) return uid;
    // A dual-stack listener's connections are listed as IPv6 ones.
    return uid_in_table(tcp6, in6addr_any, ends);
}

std::optional<unsigned> server_uid_from_proc(const TcpEnds& ends) {
    return server_uid_in(read_proc_file("/proc/net/tcp"), read_proc_file("/proc/net/tcp6"), ends);
}

PeerOwner peer_owner(int fd) {
    const auto ends = tcp_ends(fd);
    if (!ends) return PeerOwner::Unknown;
    auto uid = server_uid_from_diag(*ends);
    if (!uid) uid = server_uid_from_proc(*ends);
    return owner_of(uid, geteuid());
}

}  // namespace tw::shell
