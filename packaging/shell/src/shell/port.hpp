// The server port from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw::shell {

// TARNWICK_PORT: an optional "+", then decimal digits, 1..65535; 8877 otherwise.
// Port 0 counts as invalid: no server can be reached there.
std::uint16_t parse_server_port(std::optional<std::string_view> value);
// Reads the variable anew at every call.
std::uint16_t server_port();

}  // namespace tw::shell
