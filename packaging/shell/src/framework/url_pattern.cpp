/*
 * Compiles a URL Pattern constructor string into eight per-component wildcard lists and matches
 * parsed URLs against them. compile splits the string with split_constructor_string and fills
 * absent components with "*". It then lowers the protocol and hostname, drops a scheme's default
 * port, and turns each component's text into literal and "any" parts through compile_component.
 * matches builds the same eight strings from a Url and needs every component's list to pass
 * match_wildcards. Escapes survive the split as backslash pairs and are resolved only in
 * compile_component.
 */
#include "framework/url_pattern.hpp"

#include <cctype>

namespace tw::fw {
namespace {

// Indexed by UrlPattern::Component, so its order must follow the enum; it only names the failing
// component in error texts.
constexpr std::string_view component_names[] = {"protocol", "username", "password", "hostname",
                                                 "port",     "pathname", "search",   "hash"};

// Position of the first unescaped character of `set` at or after `from`.
std::size_t find_unescaped(std::string_view text, std::string_view set, std::size_t from = 0) {
    for (std::size_t i = from; i < text.size(); ++i) {
        // A backslash skips itself and the character after it, so "\:" is never found as ":"; a
        // trailing backslash just ends the scan.
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (set.find(text[i]) != std::string_view::npos) return i;
    }
    return std::string_view::npos;
}

// Scans forward and keeps the last unescaped hit, because a backward scan cannot tell whether the
// backslash before a character is itself escaped; npos when there is none.
std::size_t rfind_unescaped(std::string_view text, char c) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = find_unescaped(text, {&c, 1}); i != std::string_view::npos;
         i = find_unescaped(text, {&c, 1}, i + 1))
        found = i;
    return found;
}

// Each "*" becomes its own any part, and runs of other characters, with escapes unwrapped, merge
// into one literal part. Example: "a\*b*" gives literal "a*b" then any. Empty text gives no parts.
// A trailing backslash or refused syntax sets `error` and returns nothing.
std::optional<std::vector<WildcardPart>> compile_component(std::string_view text, std::string& error) {
    std::vector<WildcardPart> parts;
    auto literal = [&]() -> std::string& {
        // Appends to the open literal when the last part is one, so consecutive characters share a
        // single part.
        if (parts.empty() || parts.back().kind != WildcardPart::Kind::literal)
            parts.push_back({WildcardPart::Kind::literal, {}});
        return parts.back().text;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 == text.size()) {
                error = "trailing escape";
                return std::nullopt;
            }
            literal() += text[++i];
        } else if (c == '*') {
            parts.push_back({WildcardPart::Kind::any, {}});
        } else if (c == ':' || c == '(' || c == ')' || c == '{' || c == '}' || c == '?' || c == '+') {
            error = std::string("unsupported pattern syntax '") + c + "'";
            return std::nullopt;
        } else {
            literal() += c;
        }
    }
    return parts;
}

// Lowers ASCII letters only; other bytes pass through unchanged.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Splits a constructor string into its components; absent ones stay unset.
bool split_constructor_string(std::string_view in,
                              std::array<std::optional<std::string>, UrlPattern::count>& out,
                              std::string& error) {
    // The first unescaped ":" must come before any "/", "?" or "#" and must not be at position 0,
    // so "/path" and ":x" both fail here.
    const auto colon = find_unescaped(in, ":/?#");
    if (colon == std::string_view::npos || in[colon] != ':' || colon == 0) {
        error = "no protocol: a relative pattern needs a base URL";
        return false;
    }
    out[UrlPattern::protocol] = std::string(in.substr(0, colon));
    in.remove_prefix(colon + 1);
    // Without "//" there is no authority, so username to port stay unset and compile makes them
    // "*".
    if (in.starts_with("//")) {
        in.remove_prefix(2);
        const auto end = std::min(find_unescaped(in, "/?#"), in.size());
        std::string_view authority = in.substr(0, end);
        in.remove_prefix(end);
        // The last "@" ends the userinfo, so for "a@b@host" the userinfo is "a@b" and the hostname
        // is "host".
        if (const auto at = rfind_unescaped(authority, '@'); at != std::string_view::npos) {
            const auto userinfo = authority.substr(0, at);
            const auto split = find_unescaped(userinfo, ":");
            out[UrlPattern::username] = std::string(userinfo.substr(0, split));
            if (split != std::string_view::npos)
                out[UrlPattern::password] = std::string(userinfo.substr(split + 1));
            authority.remove_prefix(at + 1);
        }
        std::size_t port_colon;
        // A bracketed IPv6 host holds colons, so the port colon is searched from the closing
        // bracket on: "[::1]:8080" gives hostname "[::1]" and port "8080".
        if (authority.starts_with("[")) {
            const auto close = find_unescaped(authority, "]");
            if (close == std::string_view::npos) {
                error = "unclosed IPv6 hostname";
                return false;
            }
            port_colon = find_unescaped(authority, ":", close);
        } else {
            port_colon = find_unescaped(authority, ":");
        }
        out[UrlPattern::hostname] = std::string(authority.substr(0, port_colon));
        if (port_colon != std::string_view::npos)
            out[UrlPattern::port] = std::string(authority.substr(port_colon + 1));
    }
    // What remains after the authority, up to "?" or "#", is the pathname, which may be empty.
    const auto query = find_unescaped(in, "?#");
    out[UrlPattern::pathname] = std::string(in.substr(0, query));
    if (query == std::string_view::npos) return true;
    in.remove_prefix(query);
    if (in[0] == '?') {
        const auto hash = find_unescaped(in, "#");
        // Skips the "?" and stops before "#": for "?a=1#x" the hash is at 4, and substr(1, 3) is
        // "a=1".
        out[UrlPattern::search] = std::string(in.substr(1, hash == std::string_view::npos ? hash : hash - 1));
        if (hash == std::string_view::npos) return true;
        in.remove_prefix(hash);
    }
    // Here `in` starts with "#", either straight after the pathname or after the search was
    // removed.
    out[UrlPattern::hash] = std::string(in.substr(1));
    return true;
}

// A literal scheme must be one the URL parser accepts.
bool valid_protocol_pattern(std::string_view text) {
    // Scheme characters and "*" are allowed. Text with a "*" may start with any of them, while a
    // literal scheme must start with a letter. The text is never empty, since the split refuses a
    // colon at 0.
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.' && c != '*')
            return false;
    return text.find('*') != std::string_view::npos || std::isalpha(static_cast<unsigned char>(text[0]));
}

// Only these schemes have a default port dropped; any other gives "", which never triggers the
// drop.
std::string default_port_text(std::string_view protocol) {
    if (protocol == "http" || protocol == "ws") return "80";
    if (protocol == "https" || protocol == "wss") return "443";
    if (protocol == "ftp") return "21";
    return "";
}

}  // namespace

std::optional<UrlPattern> UrlPattern::compile(std::string_view constructor_string, std::string& error) {
    std::array<std::optional<std::string>, count> given;
    if (!split_constructor_string(constructor_string, given, error)) return std::nullopt;

    UrlPattern pattern;
    // Absent components become "*", so a missing username, password or port matches anything.
    for (int c = 0; c < count; ++c) pattern.texts_[c] = given[c].value_or("*");
    auto& texts = pattern.texts_;
    if (texts[search].empty()) texts[search] = "*";
    if (texts[hash].empty()) texts[hash] = "*";
    if (texts[pathname].empty() || texts[pathname] == "/") texts[pathname] = "*";
    // Literal schemes and hosts compare as the URL parser writes them.
    texts[protocol] = lowered(texts[protocol]);
    if (!valid_protocol_pattern(texts[protocol])) {
        error = "protocol '" + texts[protocol] + "' is not a URL scheme";
        return std::nullopt;
    }
    texts[hostname] = lowered(texts[hostname]);
    if (texts[port] == default_port_text(texts[protocol]) && !texts[port].empty()) texts[port] = "";

    for (int c = 0; c < count; ++c) {
        std::string why;
        auto parts = compile_component(texts[c], why);
        if (!parts) {
            // Gives texts such as "pathname 'a\': trailing escape".
            error = std::string(component_names[c]) + " '" + texts[c] + "': " + why;
            return std::nullopt;
        }
        pattern.parts_[c] = std::move(*parts);
    }
    return pattern;
}

bool UrlPattern::matches(const Url& url) const {
    // Uses the enum's order. An absent host, port, query or fragment becomes "", so absent and
    // empty look alike to a pattern.
    const std::array<std::string, count> values = {
        url.scheme,
        url.username,
        url.password,
        url.host.value_or(""),
        url.port ? std::to_string(*url.port) : "",
        url.pathname(),
        url.query.value_or(""),
        url.fragment.value_or(""),
    };
    for (int c = 0; c < count; ++c)
        if (!match_wildcards(parts_[c], values[c])) return false;
    return true;
}

// An address the parser refuses matches no pattern.
bool UrlPattern::matches(std::string_view address) const {
    const auto url = parse_url(address);
    return url && matches(*url);
}

std::optional<RemotePattern> compile_remote_pattern(std::string_view source, std::string& error) {
    auto pattern = UrlPattern::compile(source, error);
    if (!pattern) return std::nullopt;
    // Keeps the written text beside the shared compiled pattern, so copies of the grant share one
    // compile and can still report what was written.
    return RemotePattern{std::make_shared<const UrlPattern>(std::move(*pattern)), std::string(source)};
}

// Takes no input: it compiles the fixed local_server_origin_pattern, so `error` is set only if
// that constant fails to compile.
std::optional<RemotePattern> parse_remote_pattern(std::string& error) {
    return compile_remote_pattern(local_server_origin_pattern, error);
}

}  // namespace tw::fw
