#include <gtest/gtest.h>

#include "framework/glob.hpp"
#include "framework/url_pattern.hpp"

using tw::fw::Glob;
using tw::fw::UrlPattern;

TEST(Glob, SingleStarStaysInASegmentDoubleStarCrossesThem) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "", false},
        {"https://**", "https://", true},
        {"https://**", "https://example.test/a/b?c#d", true},
        {"https://**", "http://example.test/", false},
        {"https://**", "HTTPS://example.test/", false},
        {"http://**", "https://example.test/", false},
        {"http://**", "mailto:someone@example.test", false},
        {"https://*", "https://example.test", true},
        {"https://*", "https://example.test/a", false},
        {"win-*", "win-2", true},
        {"win-*", "win-2/x", false},
        {"*", "", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"**/x", "a/b/x", true},
    };
    for (const auto& c : cases) {
        const auto glob = Glob::compile(c.pattern);
        ASSERT_TRUE(glob) << c.pattern;
        EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " vs " << c.text;
    }
    EXPECT_FALSE(Glob::compile(""));
    EXPECT_FALSE(Glob::compile("a***"));
}

TEST(UrlPattern, LocalServerOriginDefaultsAndMatches) {
    std::string error;
    const auto remote = tw::fw::parse_remote_pattern(error);
    ASSERT_TRUE(remote) << error;
    EXPECT_EQ(remote->source, "http://127.0.0.1:*");
    const auto& p = *remote->pattern;
    EXPECT_EQ(p.component_text(UrlPattern::protocol), "http");
    EXPECT_EQ(p.component_text(UrlPattern::hostname), "127.0.0.1");
    EXPECT_EQ(p.component_text(UrlPattern::port), "*");
    for (auto c : {UrlPattern::username, UrlPattern::password, UrlPattern::pathname,
                   UrlPattern::search, UrlPattern::hash})
        EXPECT_EQ(p.component_text(c), "*") << c;

    struct Case {
        const char* address;
        bool match;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8877/", true},
        {"http://127.0.0.1:1/deep/path?q=1#frag", true},
        {"http://127.0.0.1/", true},
        {"http://127.0.0.1:80/", true},
        {"HTTP://127.0.0.1:8877/", true},
        {"http://127.1:8877/", true},
        {"http://user:pw@127.0.0.1:8877/", true},
        {"http://127.0.0.1@evil.test/", false},
        {"http://127.0.0.1:8877@evil.test/", false},
        {"http://127.0.0.1.evil.test/", false},
        {"http://localhost:8877/", false},
        {"https://127.0.0.1:8877/", false},
        {"ws://127.0.0.1:8877/", false},
        {"http://[::1]:8877/", false},
        {"twapp://shell/index.html", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(p.matches(c.address), c.match) << c.address;
}

TEST(UrlPattern, ConstructorStringsOfTheSupportedSubset) {
    struct Case {
        const char* pattern;
        const char* address;
        bool match;
    };
    const Case cases[] = {
        {"https://example.test/docs/*", "https://example.test/docs/a/b", true},
        {"https://example.test/docs/*", "https://example.test/other", false},
        {"https://example.test/", "https://example.test/anything?x#y", true},
        {"https://EXAMPLE.test:443/*", "https://example.test/x", true},
        {"https://*.example.test/*", "https://a.example.test/x", true},
        {"https://*.example.test/*", "https://example.test/x", false},
        {"http://127.0.0.1:8877/*?a=1", "http://127.0.0.1:8877/x?a=1", true},
        {"http://127.0.0.1:8877/*?a=1", "http://127.0.0.1:8877/x?a=2", false},
        {"http://h/a\\*b", "http://h/a*b", true},
        {"http://h/a\\*b", "http://h/axb", false},
        {"http://[\\:\\:1]:*", "http://[::1]:8877/", true},  // ":" inside a host is escaped
    };
    for (const auto& c : cases) {
        std::string error;
        const auto pattern = UrlPattern::compile(c.pattern, error);
        ASSERT_TRUE(pattern) << c.pattern << ": " << error;
        EXPECT_EQ(pattern->matches(c.address), c.match) << c.pattern << " vs " << c.address;
    }
    for (const char* bad : {"", "127.0.0.1:*", "/relative", "http://h/:id", "http://h/(a|b)",
                            "http://h/{a}?", "http://[::1]:*", "http://[\\:\\:1:*", "http://h/a\\"}) {
        std::string error;
        EXPECT_FALSE(UrlPattern::compile(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}
