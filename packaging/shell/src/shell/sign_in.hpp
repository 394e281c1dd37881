// Signing the device in once the server answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/http_client.hpp"
#include "shell/state.hpp"

namespace tw::shell {

// What sign-in does to the outside world, injectable for tests.
struct SignInIo {
    std::function<PeerOwner(std::uint16_t)> port_owner;
    std::function<std::optional<std::string>(std::uint16_t, std::string_view, int)> http_get;
    std::function<std::optional<HttpReply>(std::uint16_t, std::string_view, std::string_view,
                                           std::string_view, int)>
        http_request;
    std::function<std::string()> support_dir;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(const std::string&)> log_line;  // one whole line for the log file
};

const SignInIo& real_sign_in_io();

void sign_in(const SharedRef& shared, std::uint16_t port);
void sign_in(const SharedRef& shared, std::uint16_t port, const SignInIo& io);

// The exact 18-character member that marks a pending first-run setup.
bool setup_pending(std::string_view auth_state);

// Everything but the unreserved characters (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode(std::string_view text);

// "/" or the device-login path with the encoded token.
std::string entry_path(std::string_view token);

// The longest encoded token that goes into an entry path: servers refuse
// longer request lines, and the window would never get in.
inline constexpr std::size_t MAX_ENCODED_TOKEN = 4096;

// The log line that says why a token of this encoded length is not used.
std::string token_too_long_line(std::size_t encoded_length);

// The error sentence for a port held by a program of another user.
std::string foreign_port_text(std::uint16_t port);
// The error sentence for a port whose program's user could not be told.
std::string unknown_owner_text(std::uint16_t port);
// The sentence that ends a start-up when the port's program is not ours to
// sign in to; none when it is ours or nothing answers.
std::optional<std::string> refusal_text(PeerOwner owner, std::uint16_t port);

}  // namespace tw::shell
