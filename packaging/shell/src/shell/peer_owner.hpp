// Whose program sits at the far end of a loopback connection: the kernel's
// socket table holds the user of the server side of every connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw::shell {

// None: nothing accepted the connection. Unknown: the socket table could not
// be read, so nobody can vouch for the peer.
enum class PeerOwner { None, Ours, Foreign, Unknown };

// The two ends of a TCP connection over IPv4; addresses in network order,
// ports in host order.
struct TcpEnds {
    std::uint32_t client_addr = 0;
    std::uint16_t client_port = 0;
    std::uint32_t server_addr = 0;
    std::uint16_t server_port = 0;
};

// The ends of the connected IPv4 TCP socket `fd`, we being the client.
std::optional<TcpEnds> tcp_ends(int fd);

// Who owns the server side of the connected TCP socket `fd`.
PeerOwner peer_owner(int fd);

// The judgement on a server-side uid: no uid is Unknown.
PeerOwner owner_of(std::optional<unsigned> server_uid, unsigned our_uid);

// The user of the server side of the connection: the socket itself once a
// program holds it, else the listener that queued it.
std::optional<unsigned> server_uid_from_diag(const TcpEnds& ends);
std::optional<unsigned> server_uid_from_proc(const TcpEnds& ends);
// The same on the texts of /proc/net/tcp and /proc/net/tcp6.
std::optional<unsigned> server_uid_in(std::string_view tcp, std::string_view tcp6,
                                      const TcpEnds& ends);

}  // namespace tw::shell
