// Text rules shared by the whole shell: UTF-8 decoding, Unicode White_Space,
// full lower-casing, line splitting and the strict decimal parses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::shell {

// Decodes bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool utf8_valid(std::string_view bytes);

// The Unicode White_Space property (U+0085 and U+00A0 included, U+FEFF not).
bool is_white_space(char32_t c);
// Trims White_Space at both ends of valid UTF-8 text.
std::string_view trim_ws(std::string_view text);
bool is_blank(std::string_view text);
// The words of valid UTF-8 text between runs of White_Space.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower-case mapping (final sigma included) of valid UTF-8.
std::string lower_full(std::string_view text);

// Cuts after each LF; a CR right before the LF is dropped; the text after the
// last LF is a line when it is not empty.
std::vector<std::string> split_lines(std::string_view text);

// An optional single leading "+", then one or more ASCII digits, within range.
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace tw::shell
