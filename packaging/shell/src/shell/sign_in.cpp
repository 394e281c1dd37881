/*
 * Signs the shell in to a server that answers on the port. It refuses a port held by another
 * user's program or by one whose owner is unknown. It then asks for the auth state and chooses
 * between the first-run setup code and a device-login entry path built from the token file. After
 * that it asks the server to come to the foreground and publishes the outcome in the shared state
 * under its lock. Every outside effect goes through SignInIo, so tests can replace it.
 */
#include "shell/sign_in.hpp"

#include <thread>

#include "shell/paths.hpp"
#include "shell/text.hpp"

namespace tw::shell {

const SignInIo& real_sign_in_io() {
    static const SignInIo io{
        port_owner,
        [](std::uint16_t port, std::string_view path, int timeout_s) {
            return http_get(port, path, timeout_s);
        },
        [](std::uint16_t port, std::string_view method, std::string_view path,
           std::string_view token, int timeout_s) {
            return http_request(port, method, path, token, timeout_s);
        },
        [] { return support_dir(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        [](const std::string& line) { append_log_line(log_file_path(), line); },
    };
    return io;
}

bool setup_pending(std::string_view auth_state) {
    return auth_state.find("\"needs_setup\":true") != std::string_view::npos;
}

std::string percent_encode(std::string_view text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // The cast to unsigned char keeps bytes above 0x7F from indexing HEX with a negative
        // number. For example, a space becomes "%20" and the byte 0xC3 becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

std::string entry_path(std::string_view token) {
    // Encoded: "&", "#", "%", "+" or a space would otherwise reach the server wrong.
    if (token.empty()) return "/";
    return "/api/auth/device-login?t=" + percent_encode(token);
}

std::string token_too_long_line(std::size_t encoded_length) {
    return "[shell] the device token is too long to sign in with (" +
           std::to_string(encoded_length) + " characters once encoded, at most " +
           std::to_string(MAX_ENCODED_TOKEN) + "); the window opens at /\n";
}

namespace {

// The entry path for the token in the file; a token too long for one is
// treated as missing, and the log says so.
std::string entry_path_for_file(const std::string& token_path, const SignInIo& io) {
    const std::string token = read_trimmed_text(token_path);
    // The length is measured after encoding because the encoded text is what enters the request
    // line. For example, 2000 "+" characters encode to 6000 characters, which is more than 4096,
    // so the path is "/" and the log gets a line.
    const std::size_t encoded_length = percent_encode(token).size();
    if (encoded_length <= MAX_ENCODED_TOKEN) return entry_path(token);
    io.log_line(token_too_long_line(encoded_length));
    return "/";
}

}  // namespace

std::string foreign_port_text(std::uint16_t port) {
    return "Another user's program holds the port " + std::to_string(port) +
           " \u2014 close it or choose another port with TARNWICK_PORT.";
}

std::string unknown_owner_text(std::uint16_t port) {
    return "The shell could not tell whose program answers on the port " + std::to_string(port) +
           " \u2014 try again, or choose another port with TARNWICK_PORT.";
}

std::optional<std::string> refusal_text(PeerOwner owner, std::uint16_t port) {
    switch (owner) {
        case PeerOwner::Foreign: return foreign_port_text(port);
        case PeerOwner::Unknown: return unknown_owner_text(port);
        case PeerOwner::Ours:
        // With Ours or None there is nothing to refuse, so the caller goes on.
        case PeerOwner::None: break;
    }
    return std::nullopt;
}

void sign_in(const SharedRef& shared, std::uint16_t port) { sign_in(shared, port, real_sign_in_io()); }

void sign_in(const SharedRef& shared, std::uint16_t port, const SignInIo& io) {
    // The entry path and the notice carry the device token: a program of
    // another user, or one nobody can vouch for, gets neither.
    // A program gone since it answered fails the exchanges below.
    if (auto refusal = refusal_text(io.port_owner(port), port)) {
        set_error_text(shared, *refusal);
        return;
    }
    const std::optional<std::string> state = io.http_get(port, "/api/auth/state", 4);
    // A failed state request counts as no pending setup, so the token path is taken.
    const bool pending = state && setup_pending(*state);
    const std::string support = io.support_dir();
    const std::string code_path = join_path(support, "appdata/setup_code.txt");
    const std::string token_path = join_path(support, "appdata/device_token.txt");

    std::string setup_code;
    std::string open_url = "/";
    if (pending) {
        io.sleep(std::chrono::seconds(1));
        setup_code = read_trimmed_text(code_path);
    } else {
        open_url = entry_path_for_file(token_path, io);
    }
    // The foreground request is sent on both branches with the token from the file, even one too
    // long for the entry path, and its reply is ignored.
    io.http_request(port, "POST", "/api/system/foreground", read_trimmed_text(token_path), 3);
    std::string code_path_text = utf8_lossy(code_path);

    auto guard = shared->lock();
    // A poisoned lock publishes nothing, so the shared state stays as it was.
    if (guard.poisoned()) return;
    guard->ready = true;
    guard->first_run = pending;
    guard->setup_code = std::move(setup_code);
    guard->code_path = std::move(code_path_text);
    guard->open_url = std::move(open_url);
    // Clearing stopped and error means no earlier failure is still shown once the server is ready.
    guard->stopped = false;
    guard->error.clear();
    guard->phase = "Ready.";
}

}  // namespace tw::shell
