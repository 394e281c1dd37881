// Matcher for URL Pattern constructor strings, for the subset the access rules
// use: literal text, "*" (any run of characters, as in the standard) and "\"
// escapes. Named groups, regular-expression groups, "{…}" and the modifiers
// "?" and "+" are refused at compile time rather than guessed at.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/glob.hpp"
#include "framework/url.hpp"

namespace tw::fw {

class UrlPattern {
public:
    // Components in the standard's order.
    enum Component { protocol, username, password, hostname, port, pathname, search, hash, count };

    // Compiles a constructor string without a base URL. Search, hash and
    // username/password default to "*", and so does a pathname that is absent,
    // empty or "/". On failure returns nothing and sets `error`.
    static std::optional<UrlPattern> compile(std::string_view constructor_string, std::string& error);

    // Case-sensitive, component by component.
    bool matches(const Url& url) const;
    bool matches(std::string_view address) const;

    // The component's pattern text after defaults and canonicalisation.
    const std::string& component_text(Component component) const { return texts_[component]; }

private:
    std::array<std::string, count> texts_;
    std::array<std::vector<WildcardPart>, count> parts_;
};

// The local server's origin pattern as the access rules name it.
inline constexpr std::string_view local_server_origin_pattern = "http://127.0.0.1:*";

struct RemotePattern {
    std::shared_ptr<const UrlPattern> pattern;
    std::string source;
};

// Compiles `source` for a RemoteOrigin grant; nothing and `error` set on failure.
std::optional<RemotePattern> compile_remote_pattern(std::string_view source, std::string& error);

// The compiled local server's origin pattern with its source text.
std::optional<RemotePattern> parse_remote_pattern(std::string& error);

}  // namespace tw::fw
