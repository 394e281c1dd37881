// URL parsing after the WHATWG URL standard, for ASCII hosts (no IDNA).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::fw {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialized: domain, dotted IPv4, "[v6]", or "" (empty host)
    std::optional<std::uint16_t> port;  // absent when none or the scheme's default
    std::vector<std::string> path;  // segments, unless opaque
    bool opaque_path = false;
    std::string opaque;               // the path when opaque_path
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    std::string pathname() const;
    std::string href() const;
};

// Nothing on failure. A non-ASCII domain (one that would need IDNA) is a failure here.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);
std::optional<Url> parse_url(std::string_view input, std::string_view base);

// A finished page load belongs to the local server: host exactly "127.0.0.1" or
// "localhost", and its port (80 when the address has none) equal to `port`.
bool is_local_server_page(const std::string& url, std::uint16_t port);

}  // namespace tw::fw
