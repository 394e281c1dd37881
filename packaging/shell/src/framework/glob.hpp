// Glob patterns for window labels and URL-opener scopes.
//
// "**" matches any run of characters, "/" included; "*" matches any run that
// holds no "/"; every other character stands for itself. A pattern matches the
// whole text, case-sensitively. So "main" matches only "main", and
// "https://**" every text that begins with "https://".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::fw {

// One piece of a compiled wildcard pattern; shared with the URL pattern matcher.
struct WildcardPart {
    enum class Kind { literal, within_segment, any } kind;
    std::string text;  // literal only
};

// Whole-text match of `parts` against `text`.
bool match_wildcards(const std::vector<WildcardPart>& parts, std::string_view text);

class Glob {
public:
    // Nothing for an empty pattern or a run of three or more "*".
    static std::optional<Glob> compile(std::string_view pattern);

    bool matches(std::string_view text) const { return match_wildcards(parts_, text); }
    const std::string& source() const { return source_; }

private:
    std::string source_;
    std::vector<WildcardPart> parts_;
};

}  // namespace tw::fw
