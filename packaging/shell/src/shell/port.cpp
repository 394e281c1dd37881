/*
 * Reads TARNWICK_PORT and falls back to DEFAULT_PORT when the value is unset, not UTF-8,
 * unparsable or zero.
 */
#include "shell/port.hpp"

#include <cstdlib>

#include "shell/state.hpp"
#include "shell/text.hpp"

namespace tw::shell {

std::uint16_t parse_server_port(std::optional<std::string_view> value) {
    if (!value || !utf8_valid(*value)) return DEFAULT_PORT;
    auto port = parse_u16(*value);
    // Zero is refused because no server can listen there.
    if (!port || *port == 0) return DEFAULT_PORT;
    return *port;
}

std::uint16_t server_port() {
    const char* raw = std::getenv("TARNWICK_PORT");
    return parse_server_port(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

}  // namespace tw::shell
