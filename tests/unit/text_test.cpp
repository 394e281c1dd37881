#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/text.hpp"

using namespace tw::shell;

namespace {
const std::string FFFD = "\xEF\xBF\xBD";
}

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + FFFD + "b"},
        {"\xC0\xAF", FFFD + FFFD},                      // overlong lead: two subparts
        {"\xE0\x80\x80", FFFD + FFFD + FFFD},           // E0 needs A0..BF next
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},           // surrogate
        {"\xF0\x9F\x98" "x", FFFD + "x"},               // truncated 4-byte: one subpart
        {"\xE2\x82", FFFD},                             // cut at the end
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\x80\x80", FFFD + FFFD},                      // lone continuations
        {"\xE2\x82\xE2\x82\xAC", FFFD + "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                       0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {0x08, 0x0E, 0x1C, 0x1F, 0x41, 0x180E, 0x200B, 0x2060, 0xFEFF})
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, TrimRemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"  token\n", "token"},
        {"\xC2\x85tok en\xC2\xA0", "tok en"},            // U+0085, U+00A0
        {"\xEF\xBB\xBFtoken", "\xEF\xBB\xBFtoken"},      // U+FEFF is not white space
        {"\xE3\x80\x80x\xE2\x80\xA8", "x"},              // U+3000, U+2028
        {" \t\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(trim_ws(c.in)), c.out);
    EXPECT_TRUE(is_blank(" \t\xC2\xA0"));
    EXPECT_FALSE(is_blank("\xEF\xBB\xBF"));
}

TEST(Text, WordsSplitAtWhiteSpaceRuns) {
    const auto words = split_white_space("  HTTP/1.1\xC2\xA0" "200 \t OK\r\n");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "HTTP/1.1");
    EXPECT_EQ(words[1], "200");
    EXPECT_EQ(words[2], "OK");
    EXPECT_TRUE(split_white_space(" \n ").empty());
}

TEST(Text, FullLowerCaseMapping) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"ADDRESS Already IN USE", "address already in use"},  // locale-free: no dotless i
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                // U+0130 -> i + U+0307
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},              // sigma before a letter
        {"\xCE\xA3", "\xCF\x83"},                               // no cased letter before it
        {"\xCE\x91\xCE\xA3 x", "\xCE\xB1\xCF\x82 x"},           // end of a word inside text
        {"\xC7\x85", "\xC7\x86"},                               // title case Dz
        {"PYTHON3 /tmp/VELMORA.py", "python3 /tmp/velmora.py"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_full(c.in), c.out) << c.in;
}

TEST(Text, LinesCutAfterLineFeeds) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\rb\r\r\n"), (Lines{"a\rb\r"}));  // only one CR before LF goes
    EXPECT_EQ(split_lines("x\n"), (Lines{"x"}));
    EXPECT_EQ(split_lines(""), (Lines{}));
}

TEST(Text, DecimalParsesAreStrict) {
    struct Case {
        const char* in;
        std::optional<std::uint32_t> u32;
        std::optional<std::uint16_t> u16;
    };
    const std::vector<Case> cases = {
        {"0", 0u, 0},
        {"+8877", 8877u, 8877},
        {"007", 7u, 7},
        {"65535", 65535u, 65535},
        {"65536", 65536u, std::nullopt},
        {"4294967295", 4294967295u, std::nullopt},
        {"4294967296", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"12a", std::nullopt, std::nullopt},
        {"\xD9\xA1", std::nullopt, std::nullopt},  // Arabic-Indic one: not ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_u32(c.in), c.u32) << c.in;
        EXPECT_EQ(parse_u16(c.in), c.u16) << c.in;
    }
}
