// The minimal HTTP/1.1 client for the local server on 127.0.0.1: one request
// per connection, the reply read to the end of the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::shell {

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;
};

// Request form: status code and body, or nothing on any socket error or
// time-out. The token header goes only when the token is non-empty, free of
// control characters, and the listener on the port belongs to our own user.
std::optional<HttpReply> http_request(std::uint16_t port, std::string_view method,
                                      std::string_view path, std::string_view token,
                                      int timeout_s);

// Plain GET form: the whole reply text, or nothing (also on invalid UTF-8).
std::optional<std::string> http_get(std::uint16_t port, std::string_view path, int timeout_s);

// GET /api/health within 2 s, answered with "ok" in double quotes anywhere.
bool health_ok(std::uint16_t port);

// A TCP connect to 127.0.0.1:port succeeds within 600 ms.
bool port_open(std::uint16_t port);

// Who owns the socket listening on 127.0.0.1 (or a wildcard address) on the port.
enum class ListenerOwner { None, Ours, Foreign };
ListenerOwner listener_owner(std::uint16_t port);
// The same, read from /proc/net/tcp{,6}; the fall-back when the kernel's socket
// diagnostics cannot be asked.
ListenerOwner listener_owner_from_proc(std::uint16_t port);
// The same judgement on the texts of /proc/net/tcp and /proc/net/tcp6.
ListenerOwner listener_owner_in(std::string_view tcp, std::string_view tcp6, std::uint16_t port,
                                unsigned uid);

}  // namespace tw::shell
