// The minimal HTTP/1.1 client for the local server on 127.0.0.1: one request
// per connection, the reply read to the end of the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/peer_owner.hpp"

namespace tw::shell {

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;
};

// Request form: status code and body, or nothing on any socket error or
// time-out. The token header goes only when the token is non-empty, free of
// control characters, and the peer that accepted this very connection is
// our own user's, as `judge` tells from the connected socket.
using PeerJudge = std::function<PeerOwner(int fd)>;
std::optional<HttpReply> http_request(std::uint16_t port, std::string_view method,
                                      std::string_view path, std::string_view token,
                                      int timeout_s);
std::optional<HttpReply> http_request(std::uint16_t port, std::string_view method,
                                      std::string_view path, std::string_view token,
                                      int timeout_s, const PeerJudge& judge);

// Plain GET form: the whole reply text, or nothing (also on invalid UTF-8).
std::optional<std::string> http_get(std::uint16_t port, std::string_view path, int timeout_s);

// GET /api/health within 2 s, answered with "ok" in double quotes anywhere.
bool health_ok(std::uint16_t port);

// A TCP connect to 127.0.0.1:port succeeds within 600 ms.
bool port_open(std::uint16_t port);

// Whose program accepts a connection to 127.0.0.1:port; None when nothing does.
PeerOwner port_owner(std::uint16_t port);

}  // namespace tw::shell
