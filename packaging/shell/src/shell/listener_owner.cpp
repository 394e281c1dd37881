// Who owns the socket listening on the port: asked of the kernel's socket
// diagnostics, which lists only listeners, with /proc/net/tcp{,6} as the
// fall-back (that file lists every socket and grows slow on a busy machine).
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
#include <optional>
#include <string>

#include "shell/http_client.hpp"
#include "shell/text.hpp"

namespace tw::shell {

namespace {

bool v4_reaches_loopback(const in_addr& a) {
    return a.s_addr == htonl(INADDR_LOOPBACK) || a.s_addr == htonl(INADDR_ANY);
}

bool v6_reaches_loopback(const in6_addr& a) {
    in6_addr mapped{};
    // The IPv4-mapped loopback covers a dual-stack listener bound to the mapped address; `::` and
    // `::1` are the other two accepted forms.
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
    return IN6_ARE_ADDR_EQUAL(&a, &in6addr_any) || IN6_ARE_ADDR_EQUAL(&a, &in6addr_loopback) ||
           IN6_ARE_ADDR_EQUAL(&a, &mapped);
}

// Folds one listener into the running verdict, where Foreign always wins. With our uid 1000 and
// listeners of uid 1000 then uid 0, the verdict goes None, then Ours, then Foreign. In the reverse
// order Foreign is reached first and stays, because Ours only ever replaces None.
void judge(ListenerOwner& owner, unsigned listener_uid, unsigned uid) {
    if (listener_uid != uid)
        owner = ListenerOwner::Foreign;
    else if (owner == ListenerOwner::None)
        owner = ListenerOwner::Ours;
}

// ---- /proc/net/tcp{,6} ----------------------------------------------------

std::string read_proc_file(const char* path) {
    // An unopenable file gives empty text, which judge_table reads as no listeners at all.
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    // Reads to end of file and retries on EINTR; any other read error keeps only the text read so
    // far.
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

// The hex address of a /proc/net/tcp{,6} line is the raw network-order
// address printed as native 32-bit words.
bool address_reaches_loopback(std::string_view hex) {
    std::uint32_t words[4] = {};
    const std::size_t count = hex.size() / 8;
    // An IPv4 address is 8 hex digits and an IPv6 one is 32; any other length rejects the entry.
    if ((count != 1 && count != 4) || hex.size() % 8 != 0) return false;
    for (std::size_t k = 0; k < count; ++k) {
        const std::string word(hex.substr(k * 8, 8));
        char* end = nullptr;
        words[k] = static_cast<std::uint32_t>(std::strtoul(word.c_str(), &end, 16));
        // The word must be exactly 8 hex digits; a short parse means a malformed line.
        if (end != word.c_str() + 8) return false;
    }
    if (count == 1) {
        in_addr a{};
        // Copying the parsed words in native byte order restores the network-order bytes. On a
        // little-endian machine, "0100007F" parses to 0x0100007F, which is stored as the bytes 7F
        // 00 00 01, that is 127.0.0.1.
        std::memcpy(&a, words, sizeof a);
        return v4_reaches_loopback(a);
    }
    in6_addr a{};
    std::memcpy(&a, words, sizeof a);
    return v6_reaches_loopback(a);
}

void judge_table(std::string_view table, std::uint16_t port, unsigned uid,
                 ListenerOwner& owner) {
    for (const std::string& line : split_lines(table)) {
        const auto fields = split_white_space(line);
        // sl local rem st queues timer retrnsmt uid ...
        if (fields.size() < 8 || fields[3] != "0A") continue;
        const std::string_view local = fields[1];
        const std::size_t colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string port_hex(local.substr(colon + 1));
        char* end = nullptr;
        const unsigned long local_port = std::strtoul(port_hex.c_str(), &end, 16);
        // The port is hex after the colon, so "0050" is 80; an empty value or trailing text skips
        // the line.
        if (end == port_hex.c_str() || *end != '\0' || local_port != port) continue;
        if (!address_reaches_loopback(local.substr(0, colon))) continue;
        const auto listener_uid = parse_u32(fields[7]);
        // A uid that cannot be read counts as foreign, the cautious verdict.
        if (!listener_uid) owner = ListenerOwner::Foreign;
        else judge(owner, *listener_uid, uid);
    }
}

// ---- socket diagnostics -----------------------------------------------------

// Judges the listeners of one address family; false when the kernel could not
// be asked, so that the caller falls back to /proc.
bool judge_family(int netlink, std::uint8_t family, std::uint16_t port, unsigned uid,
                  ListenerOwner& owner) {
    // A single dump request asks the kernel to send only listening TCP sockets of one family;
    // idiag_states is a bitmask indexed by TCP state.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink, &message, sizeof message, MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;

    // The dump can span several datagrams, so reading goes on until NLMSG_DONE. An NLMSG_ERROR, a
    // failed recv or the receive time-out means the kernel could not be asked.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t got = recv(netlink, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        int left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            // Too short to hold a socket record, so the message is not read.
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The source port arrives in network byte order.
            if (ntohs(diag->id.idiag_sport) != port) continue;
            bool loopback = false;
            if (diag->idiag_family == AF_INET) {
                in_addr a{};
                std::memcpy(&a, diag->id.idiag_src, sizeof a);
                loopback = v4_reaches_loopback(a);
            } else {
                in6_addr a{};
                std::memcpy(&a, diag->id.idiag_src, sizeof a);
                loopback = v6_reaches_loopback(a);
            }
            if (loopback) judge(owner, diag->idiag_uid, uid);
        }
    }
}

std::optional<ListenerOwner> listener_owner_by_diag(std::uint16_t port, unsigned uid) {
    const int netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink < 0) return std::nullopt;
    timeval limit{2, 0};
    // Bounds each recv at 2 seconds, so a silent kernel ends as a failed ask instead of blocking.
    setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ListenerOwner owner = ListenerOwner::None;
    // IPv6 is asked only after IPv4 succeeded. `owner` accumulates across both families, so a
    // foreign IPv4 listener keeps the result Foreign.
    const bool asked = judge_family(netlink, AF_INET, port, uid, owner) &&
                       judge_family(netlink, AF_INET6, port, uid, owner);
    ::close(netlink);
    // A partial answer is dropped whole, and the caller then judges from /proc from scratch.
    if (!asked) return std::nullopt;
    return owner;
}

}  // namespace

// Takes both tables as text, so the parsing can be driven without reading /proc.
ListenerOwner listener_owner_in(std::string_view tcp, std::string_view tcp6, std::uint16_t port,
                                unsigned uid) {
    ListenerOwner owner = ListenerOwner::None;
    judge_table(tcp, port, uid, owner);
    judge_table(tcp6, port, uid, owner);
    return owner;
}

ListenerOwner listener_owner_from_proc(std::uint16_t port) {
    return listener_owner_in(read_proc_file("/proc/net/tcp"), read_proc_file("/proc/net/tcp6"),
                             port, geteuid());
}

ListenerOwner listener_owner(std::uint16_t port) {
    // Socket diagnostics first; /proc is read only when the kernel could not be asked.
    if (auto owner = listener_owner_by_diag(port, geteuid())) return *owner;
    return listener_owner_from_proc(port);
}

}  // namespace tw::shell
