/*
 * Parses version text and serves Brotli-compressed embedded files. `parse_semver` first removes
 * the build metadata after '+', then the pre-release after '-', and then reads exactly three
 * dot-separated numbers. `valid_identifiers` and `numeric` enforce the grammar's character and
 * leading-zero rules along the way. `AssetTable::get` scans the entries in order and decompresses
 * the matching one on every call, with no caching.
 */
#include "framework/context.hpp"

#include <brotli/decode.h>

#include <charconv>

namespace tw::fw {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters, digits and hyphen only; any other byte, including non-ASCII, makes an identifier
// invalid.
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> numeric(std::string_view s) {
    // Rejects empty text and leading zeros such as "01", while "0" alone passes.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // `from_chars` fails on values past the uint64 range, and `end` catches trailing bytes such as
    // "1a"; either gives nothing.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Dot-separated identifiers; numeric ones in a pre-release may not have leading zeros.
bool valid_identifiers(std::string_view s, bool pre_release) {
    // Empty text here means a bare trailing separator, as in "1.0.0-" or "1.0.0+".
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        // An empty part comes from doubled, leading or trailing dots, e.g. "rc..1" or "rc.".
        if (part.empty()) return false;
        bool all_digits = true;
        for (char c : part) {
            if (!is_ident_char(c)) return false;
            all_digits = all_digits && is_digit(c);
        }
        // Only all-digit pre-release parts are checked: "rc.01" fails, while "rc.0a" and build
        // metadata "001" pass.
        if (pre_release && all_digits && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is taken first because it may itself contain '-': "1.0.0-rc+b-2" gives build
    // "b-2" and leaves "1.0.0-rc".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // The split is at the first '-', so "1.0.0-rc-1" gives pre-release "rc-1", which is valid
    // because hyphens are identifier characters.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    // The loop writes the three numbers through these pointers in order.
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        // At the third field `dot` is npos, so the substring is the whole remaining text.
        auto n = numeric(text.substr(0, dot));
        if (!n) return std::nullopt;
        *fields[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return v;
}

// Returns the first entry with an exactly equal key; later entries with the same key are never
// reached.
std::optional<std::string> AssetTable::get(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.key != key) continue;
        BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        // A decoder that cannot be created is reported the same way as an absent key.
        if (!state) return std::nullopt;
        std::string out;
        std::size_t avail_in = entry.size;
        const std::uint8_t* next_in = entry.data;
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        // Decodes in 64 KiB chunks while the decoder asks for more room; truncated input stops the
        // loop with a need for more input, and corrupt input stops it with an error.
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            std::uint8_t buffer[65536];
            std::size_t avail_out = sizeof buffer;
            std::uint8_t* next_out = buffer;
            result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out,
                                                   &next_out, nullptr);
            // Appends only the bytes this round produced: the buffer size minus the space left
            // over.
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
        }
        // The decoder is freed before the result is checked, so failed decodes release it too.
        BrotliDecoderDestroyInstance(state);
        if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        return out;
    }
    // No entry carries the key.
    return std::nullopt;
}

// Keys come in stored order, repeats included, without any decompression.
std::vector<std::string> AssetTable::keys() const {
    std::vector<std::string> keys;
    for (const auto& entry : entries_) keys.push_back(entry.key);
    return keys;
}

}  // namespace tw::fw
