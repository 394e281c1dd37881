/*
 * Implements the shell's text rules on one UTF-8 decoding step, which every scanner here calls in
 * a loop, advancing by the bytes that step consumed. Invalid subparts become U+FFFD when text is
 * rebuilt. When text is only scanned, they count as ordinary non-space characters, so trimming and
 * splitting never fail. Case questions go to GLib's Unicode tables, and the two lower-case
 * mappings that are not one-to-one are handled by hand. Both decimal parses share one template
 * that rejects any sign but a leading plus, any non-digit, and overflow.
 */
#include "shell/text.hpp"

#include <glib.h>

#include <limits>

namespace tw::shell {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The result of one decoding step; len is never zero, so every loop that adds it always moves
// forward. Callers must pass an index below the size.
struct Step {
    char32_t cp;      // REPLACEMENT for an invalid subpart
    std::size_t len;  // bytes consumed
    bool valid;
};

// One step of the UTF-8 decoder: a whole character, or one maximal subpart
// of an ill-formed sequence (the byte that breaks it is left for the next step).
Step decode_step(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1, true};
    int need = 0;
    // These are the bounds for the first continuation byte. The lead bytes below narrow them to
    // shut out overlong forms, surrogates and values above U+10FFFF, and they widen back after
    // that byte.
    unsigned char lower = 0x80, upper = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        // A continuation byte, C0, C1, or F5 and above cannot start a character, so it gives one
        // replacement for one byte.
        return {REPLACEMENT, 1, false};
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        // The bytes accepted so far form one subpart. For example, E2 82 at the end gives one
        // replacement for two bytes, while E0 80 gives one for E0 and leaves 80 to become a
        // second.
        if (j >= s.size()) return {REPLACEMENT, j - i, false};
        const auto c = static_cast<unsigned char>(s[j]);
        if (c < lower || c > upper) return {REPLACEMENT, j - i, false};
        cp = (cp << 6) | (c & 0x3F);
        lower = 0x80;
        upper = 0xBF;
    }
    return {cp, j - i, true};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < text.size();) {
        const Step st = decode_step(text, i);
        cps.push_back(st.cp);
        i += st.len;
    }
    return cps;
}

bool is_cased(char32_t c) {
    const auto u = static_cast<gunichar>(c);
    return g_unichar_islower(u) || g_unichar_isupper(u) || g_unichar_istitle(u);
}

// Case_Ignorable: marks, format characters, modifiers and the word-internal
// punctuation that may sit inside a word.
bool is_case_ignorable(char32_t c) {
    switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F:
    case 0x05F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
    case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
        return true;
    default:
        break;
    }
    switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
        return true;
    default:
        return false;
    }
}

// A capital sigma ends a word when a cased letter precedes it and none
// follows it (case-ignorable characters skipped on both sides).
bool sigma_is_final(const std::vector<char32_t>& cps, std::size_t at) {
    bool preceded = false;
    // Counting down with k-- > 0 visits at-1 to 0 without wrapping the unsigned index. A sigma at
    // the start has nothing before it and is not final.
    for (std::size_t k = at; k-- > 0;) {
        if (is_case_ignorable(cps[k])) continue;
        preceded = is_cased(cps[k]);
        break;
    }
    if (!preceded) return false;
    for (std::size_t k = at + 1; k < cps.size(); ++k) {
        if (is_case_ignorable(cps[k])) continue;
        return !is_cased(cps[k]);
    }
    return true;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    // Only one plus is dropped, so "++1" fails on the second plus, and "+" alone leaves nothing to
    // parse.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        // The 64-bit value is checked after every digit, so it cannot wrap. For example, "65536"
        // fails on its fifth digit as a u16. Leading zeros are accepted.
        if (value > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(value);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Valid characters are copied as their original bytes. Each invalid subpart becomes the
    // three-byte U+FFFD, so the result may outgrow the reserve.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = decode_step(bytes, i);
        if (st.valid)
            out.append(bytes.substr(i, st.len));
        else
            append_utf8(out, REPLACEMENT);
        i += st.len;
    }
    return out;
}

bool utf8_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = decode_step(bytes, i);
        if (!st.valid) return false;
        i += st.len;
    }
    return true;
}

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_ws(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Step st = decode_step(text, begin);
        if (!st.valid || !is_white_space(st.cp)) break;
        begin += st.len;
    }
    // Scan forward, remembering where the last non-space character ended.
    std::size_t end = begin;
    // end only moves past non-space characters, so trailing spaces fall outside it. For example, "
    // a " gives begin 1 and end 2, so the result is "a".
    for (std::size_t i = begin; i < text.size();) {
        const Step st = decode_step(text, i);
        i += st.len;
        if (!st.valid || !is_white_space(st.cp)) end = i;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_ws(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const Step st = decode_step(text, i);
        // A word starts at the first non-space step and ends where a space step begins. Invalid
        // bytes belong to words, and leading, trailing or repeated spaces yield no empty words.
        const bool space = st.valid && is_white_space(st.cp);
        if (space && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, i - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = i;
        }
        i += st.len;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::string lower_full(std::string_view text) {
    const std::vector<char32_t> cps = code_points(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const char32_t c = cps[k];
        if (c == 0x0130) {  // capital I with dot above: i and a combining dot
            append_utf8(out, 0x0069);
            append_utf8(out, 0x0307);
        } else if (c == 0x03A3) {
            // For example, in ΟΔΟΣ the sigma follows a cased letter and ends the text, so it
            // becomes ς. In ΣΑ nothing cased precedes it, so it becomes σ.
            append_utf8(out, sigma_is_final(cps, k) ? 0x03C2 : 0x03C3);
        } else {
            // g_unichar_tolower maps one code point to one. That is why U+0130, which lowers to
            // two, and capital sigma, whose form depends on context, are handled above.
            append_utf8(out, g_unichar_tolower(static_cast<gunichar>(c)));
        }
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    // Empty input gives no lines, and "a\n\nb" gives "a", "", "b". A CR with no LF after it, as in
    // a final "a\r", is kept.
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.emplace_back(text);
            break;
        }
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    return parse_unsigned<std::uint16_t>(text);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    return parse_unsigned<std::uint32_t>(text);
}

}  // namespace tw::shell
