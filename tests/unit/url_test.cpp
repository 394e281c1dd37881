#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "framework/url.hpp"

using tw::fw::parse_url;
using tw::fw::Url;

namespace {

std::string search_of(const Url& url) {
    return url.query && !url.query->empty() ? "?" + *url.query : "";
}
std::string hash_of(const Url& url) {
    return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
}
std::string port_of(const Url& url) { return url.port ? std::to_string(*url.port) : ""; }
std::string hostname_of(const Url& url) { return url.host.value_or(""); }

bool has_non_ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

// Roughly where a host sits: after "//" and any userinfo, up to the next "/", "\\", "?" or "#".
std::string host_of(const std::string& input) {
    const auto start = input.find("//");
    if (start == std::string::npos) return "";
    const auto end = input.find_first_of("/\\?#", start + 2);
    auto authority = input.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
    const auto at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
}

bool special_protocol(const std::string& protocol) {
    for (const char* scheme : {"http:", "https:", "ws:", "wss:", "ftp:", "file:"})
        if (protocol == scheme) return true;
    return false;
}

bool has_encoded_non_ascii(const std::string& text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
        if (text[i] == '%' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::string_view("89abcdefABCDEF").find(text[i + 1]) != std::string_view::npos)
            return true;
    return false;
}

// Cases outside what this parser supports: special-scheme hosts that need IDNA
// (non-ASCII or percent-encoded non-ASCII), and "xn--" labels whose punycode
// must be checked. Expected failures with non-ASCII hosts still run: this
// parser refuses such hosts too.
std::string skip_reason(const nlohmann::json& test) {
    const std::string input = test["input"];
    std::string lowered = input;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered.find("xn--") != std::string::npos) return "xn-- label (punycode check)";
    const bool expect_failure = test.contains("failure");
    if (!expect_failure && special_protocol(test["protocol"])) {
        const auto host = host_of(input);
        if (has_non_ascii(host) || has_encoded_non_ascii(host)) return "non-ASCII host (IDNA mapping)";
    }
    return "";
}

// Page addresses are Unicode scalar strings: a lone surrogate escape arrives as U+FFFD.
std::string replace_lone_surrogates(const std::string& json) {
    auto surrogate_at = [&](std::size_t i, char low_or_high) {
        if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return false;
        const char d = static_cast<char>(std::toupper(static_cast<unsigned char>(json[i + 2])));
        const char e = static_cast<char>(std::toupper(static_cast<unsigned char>(json[i + 3])));
        if (d != 'D') return false;
        return low_or_high == 'H' ? (e >= '8' && e <= '9') || e == 'A' || e == 'B'
                                  : e >= 'C' && e <= 'F';
    };
    std::string out;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\\') {
            out += json[i];
            continue;
        }
        if (surrogate_at(i, 'H') && surrogate_at(i + 6, 'L')) {
            out.append(json, i, 12);
            i += 11;
        } else if (surrogate_at(i, 'H') || surrogate_at(i, 'L')) {
            out += "\\uFFFD";
            i += 5;
        } else {
            out.append(json, i, 2);  // any other escape, kept whole
            ++i;
        }
    }
    return out;
}

}  // namespace

TEST(UrlStandardData, EverySupportedCaseParsesAsExpected) {
    std::ifstream file(TW_TESTDATA_DIR "/urltestdata.json");
    ASSERT_TRUE(file) << "missing urltestdata.json";
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto tests = nlohmann::json::parse(replace_lone_surrogates(text));
    std::map<std::string, std::vector<std::string>> skipped;
    int ran = 0;
    for (const auto& test : tests) {
        if (!test.is_object()) continue;
        const std::string input = test["input"];
        if (auto reason = skip_reason(test); !reason.empty()) {
            skipped[reason].push_back(input);
            continue;
        }
        ++ran;
        std::optional<Url> url;
        if (test["base"].is_null()) url = parse_url(input);
        else url = parse_url(input, test["base"].get<std::string>());
        const std::string label = "input '" + input + "' base " + test["base"].dump();
        if (test.contains("failure")) {
            EXPECT_FALSE(url) << label << " -> " << url->href();
            continue;
        }
        if (!url) {
            ADD_FAILURE() << label << " failed to parse";
            continue;
        }
        EXPECT_EQ(url->href(), test["href"]) << label;
        EXPECT_EQ(url->scheme + ":", test["protocol"]) << label;
        EXPECT_EQ(url->username, test["username"]) << label;
        EXPECT_EQ(url->password, test["password"]) << label;
        EXPECT_EQ(hostname_of(*url), test["hostname"]) << label;
        EXPECT_EQ(port_of(*url), test["port"]) << label;
        EXPECT_EQ(url->pathname(), test["pathname"]) << label;
        EXPECT_EQ(search_of(*url), test["search"]) << label;
        EXPECT_EQ(hash_of(*url), test["hash"]) << label;
    }
    std::string summary = "urltestdata: ran " + std::to_string(ran) + "; skipped";
    for (const auto& [reason, inputs] : skipped) {
        summary += " | " + std::to_string(inputs.size()) + " for " + reason + ":";
        for (const auto& input : inputs) summary += " " + nlohmann::json(input).dump();
    }
    std::cout << summary << "\n";
    EXPECT_GT(ran, 500);
}

TEST(Url, ComponentsOfAddressesThatMatterHere) {
    struct Case {
        const char* input;
        bool ok;
        const char* scheme;
        const char* host;
        int port;  // -1: none
        const char* href;
    };
    const Case cases[] = {
        {"http://127.0.0.1@evil.test/", true, "http", "evil.test", -1, "http://127.0.0.1@evil.test/"},
        {"http://127.0.0.1:8877@evil.test/", true, "http", "evil.test", -1,
         "http://127.0.0.1:8877@evil.test/"},
        {"http://127.0.0.1.evil.test/", true, "http", "127.0.0.1.evil.test", -1,
         "http://127.0.0.1.evil.test/"},
        {"http://127.1:8877/", true, "http", "127.0.0.1", 8877, "http://127.0.0.1:8877/"},
        {"http://0x7f.1/", true, "http", "127.0.0.1", -1, "http://127.0.0.1/"},
        {"http://0177.0.0.1/", true, "http", "127.0.0.1", -1, "http://127.0.0.1/"},
        {"http://2130706433/", true, "http", "127.0.0.1", -1, "http://127.0.0.1/"},
        {"HTTP://LOCALHOST:8877/A", true, "http", "localhost", 8877, "http://localhost:8877/A"},
        {"HtTpS://Example.TEST/", true, "https", "example.test", -1, "https://example.test/"},
        {"http://[::1]:8877/", true, "http", "[::1]", 8877, "http://[::1]:8877/"},
        {"http://[0:0:0:0:0:0:0:1]/", true, "http", "[::1]", -1, "http://[::1]/"},
        {"http://127.0.0.1:0/", true, "http", "127.0.0.1", 0, "http://127.0.0.1:0/"},
        {"http://127.0.0.1:80/", true, "http", "127.0.0.1", -1, "http://127.0.0.1/"},
        {"https://127.0.0.1:80/", true, "https", "127.0.0.1", 80, "https://127.0.0.1:80/"},
        {"https://127.0.0.1:443/", true, "https", "127.0.0.1", -1, "https://127.0.0.1/"},
        {"http://127.0.0.1:65535/", true, "http", "127.0.0.1", 65535, "http://127.0.0.1:65535/"},
        {"http://127.0.0.1:65536/", false, "", "", -1, ""},
        {"http://127.0.0.256/", false, "", "", -1, ""},
        {"http://[::1/", false, "", "", -1, ""},
        {"http://a b/", false, "", "", -1, ""},
        {"http://ex\xc3\xa4mple.test/", false, "", "", -1, ""},
        {"twapp://shell/index.html", true, "twapp", "shell", -1, "twapp://shell/index.html"},
        {"mailto:someone@example.test", true, "mailto", nullptr, -1, "mailto:someone@example.test"},
        {"file:///tmp/x", true, "file", "", -1, "file:///tmp/x"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_EQ(url.has_value(), c.ok) << c.input;
        if (!c.ok) continue;
        EXPECT_EQ(url->scheme, c.scheme) << c.input;
        if (c.host) EXPECT_EQ(url->host, std::optional<std::string>(c.host)) << c.input;
        else EXPECT_FALSE(url->host) << c.input;
        EXPECT_EQ(url->port ? int(*url->port) : -1, c.port) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(Url, LocalServerPagePredicate) {
    struct Case {
        const char* url;
        std::uint16_t port;
        bool local;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8877/", 8877, true},
        {"http://localhost:8877/login?x=1#y", 8877, true},
        {"HTTP://LOCALHOST:8877/", 8877, true},
        {"http://127.1:8877/", 8877, true},
        {"https://127.0.0.1:8877/", 8877, true},  // the scheme is not looked at
        {"http://127.0.0.1:8878/", 8877, false},
        {"http://[::1]:8877/", 8877, false},
        {"http://127.0.0.1.evil.test:8877/", 8877, false},
        {"http://127.0.0.1:8877@evil.test:8877/", 8877, false},
        {"http://127.0.0.1/", 80, true},
        {"http://localhost:80/", 80, true},
        {"https://localhost/", 80, true},  // the default port is dropped, so it counts as 80
        {"https://localhost:443/", 443, false},
        {"http://127.0.0.1/", 8877, false},
        {"twapp://shell/index.html", 8877, false},
        {"about:blank", 80, false},
        {"not a url", 80, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::fw::is_local_server_page(c.url, c.port), c.local) << c.url << " port " << c.port;
}
