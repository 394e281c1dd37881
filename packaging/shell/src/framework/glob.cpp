/*
 * Compiles a pattern into literal runs and two wildcard kinds, and matches text against them. A
 * single `*` matches within one '/'-separated segment, while `**` may cross slashes. Matching
 * keeps the set of text positions that the parts so far can reach, and replaces it once per part.
 * This costs about parts × length² steps in the worst case, and there is no backtracking.
 */
#include "framework/glob.hpp"

namespace tw::fw {

// True only when the parts can consume the whole text; an empty parts list matches only empty
// text.
bool match_wildcards(const std::vector<WildcardPart>& parts, std::string_view text) {
    // reachable[i]: the parts so far can consume exactly text[0, i).
    std::vector<char> reachable(text.size() + 1, 0);
    // Before any part, only the empty prefix has been consumed.
    reachable[0] = 1;
    for (const auto& part : parts) {
        std::vector<char> next(text.size() + 1, 0);
        for (std::size_t i = 0; i <= text.size(); ++i) {
            // Only positions reached so far can start the next part.
            if (!reachable[i]) continue;
            switch (part.kind) {
            case WildcardPart::Kind::literal:
                // `substr(i)` is valid because i never exceeds the text size; a match moves
                // exactly the literal's length.
                if (text.substr(i).starts_with(part.text)) next[i + part.text.size()] = 1;
                break;
            case WildcardPart::Kind::within_segment:
                for (std::size_t j = i; j <= text.size(); ++j) {
                    next[j] = 1;
                    if (j < text.size() && text[j] == '/') break;
                }
                break;
            case WildcardPart::Kind::any:
                // Any length from i to the end, slashes included.
                for (std::size_t j = i; j <= text.size(); ++j) next[j] = 1;
                break;
            }
        }
        // Positions not reached by this part are dropped; once none is left, every later part
        // keeps it empty.
        reachable = std::move(next);
    }
    // A match means the final part ends exactly at the end of the text.
    return reachable[text.size()] != 0;
}

std::optional<Glob> Glob::compile(std::string_view pattern) {
    // An empty pattern is refused rather than compiled to something that matches only empty text.
    if (pattern.empty()) return std::nullopt;
    Glob glob;
    glob.source_ = std::string(pattern);
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '*') {
            std::size_t stars = 0;
            while (i < pattern.size() && pattern[i] == '*') ++stars, ++i;
            // A run of three or more stars makes the whole pattern invalid.
            if (stars > 2) return std::nullopt;
            glob.parts_.push_back({stars == 2 ? WildcardPart::Kind::any
                                              : WildcardPart::Kind::within_segment, {}});
            continue;
        }
        // A literal runs up to the next star, or to the end of the pattern.
        const auto star = pattern.find('*', i);
        const auto end = star == std::string_view::npos ? pattern.size() : star;
        glob.parts_.push_back({WildcardPart::Kind::literal, std::string(pattern.substr(i, end - i))});
        i = end;
    }
    // Consecutive parts are never two literals, because a literal always ends at a star or at the
    // end of the pattern.
    return glob;
}

}  // namespace tw::fw
