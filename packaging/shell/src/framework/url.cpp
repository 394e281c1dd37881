/*
 * Parses URL strings into Url records with a character-at-a-time state machine laid out like the
 * WHATWG URL parser, and turns them back into text. parse_url first trims and strips the input,
 * then Parser walks it, collecting text in buffer_ and writing scheme, userinfo, host, port, path
 * segments or opaque path, query and fragment into url_, resolving relative input against an
 * optional base Url. Hosts go through parse_host, which handles bracketed IPv6, opaque hosts of
 * non-special schemes, ASCII domains and numeric IPv4 forms, normalising each to canonical text.
 * Url::href rebuilds the string, and is_local_server_page uses the parser to test for a loopback
 * page on a given port.
 */
#include "framework/url.hpp"

#include <array>
#include <charconv>

namespace tw::fw {
namespace {

// Sentinel the character readers return for positions outside the input; it lies outside 0..255,
// so it never equals a real byte.
constexpr int end_of_input = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a hex digit. OR-ing 0x20 folds 'A'..'F' onto 'a'..'f', so 'C' (0x43) becomes 'c' (0x63)
// and yields 12.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// file counts as special although it has no default port, so it is tested by name.
bool special_scheme(std::string_view scheme) {
    return scheme == "file" || default_port(scheme).has_value();
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Every set includes C0 controls, DEL and all bytes above 0x7E, so UTF-8 bytes are always
// percent-encoded; special_query and path each add characters to query, and userinfo adds more to
// path.
bool in_set(unsigned char c, EncodeSet set) {
    if (c <= 0x1F || c >= 0x7F) return true;
    switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
        return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
        // The range '[' to '^' covers '[', '\\', ']' and '^'.
        return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
               c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Emits the byte as is or as %XX with uppercase hex digits; a space (0x20) in the path set becomes
// "%20".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
}

std::string encoded(std::string_view text, EncodeSet set) {
    std::string out;
    for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// Malformed escapes such as "%G1" or a trailing "%4" are copied literally; a decoded byte can be
// any value, NUL included.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool forbidden_host_char(unsigned char c) {
    switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// The '%' test runs on already decoded text, so an input of "%25" decodes to '%' and the domain is
// rejected.
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// Saturates above 2^32 so that oversized numbers stay oversized.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    // Accepts decimal, "0x"-prefixed hex and "0"-prefixed octal; "0x" alone gives 0 because the
    // loop sees no digits, while "09" fails because 9 is not an octal digit.
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (is_digit(c) && c - '0' < radix) digit = c - '0';
        else return std::nullopt;
        value = value * radix + digit;
        if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
    }
    return value;
}

// Empty pieces are kept, so "a..b" gives three parts and "a." ends in an empty one; the result
// always has at least one element, which callers rely on when using back().
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a domain must be read as IPv4: after dropping one trailing empty label, the last
// label is all decimal digits or parses as a hex or octal number. "example.0x1f" returns true,
// "1.2.3.com" false.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    // compress holds the piece index reached at "::", which always skips at least one zero piece;
    // the pieces read after it are moved to the end once input runs out.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : end_of_input; };
    // A leading ':' is accepted only as the start of "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != end_of_input) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits per piece; a fifth digit then fails below, because it is neither
        // '.', ':' nor the end.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != end_of_input) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const int number = at(p) - '0';
                    // A leading zero fails: "01" is rejected, while "0" alone is accepted.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                // Each pair of dotted numbers fills one 16-bit piece.
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        // A ':' ending a piece must be followed by more input, so a single trailing colon fails.
        if (at(p) == ':') {
            ++p;
            if (at(p) == end_of_input) return std::nullopt;
        } else if (at(p) != end_of_input) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Moves the pieces written after "::" to the end, leaving zeros in between. For "1::2",
    // compress is 2 and piece ends at 3, so one swap moves address[2] into address[7].
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // Picks the first longest run of zero pieces; best_length starts at 1 so a lone zero is never
    // compressed, and an equal later run does not replace an earlier one.
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run; the separator before the next piece comes from the
        // "::" or ":" written at best_start, so 1:0:0:0:0:0:0:2 prints as "[1::2]".
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        // Lowercase hex without leading zeros; a 16-bit value needs at most four characters.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, address[i], 16);
        (void)ec;
        out.append(buf, end);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- hosts ----

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    // Opaque hosts of non-special schemes are not decoded: forbidden characters fail, and controls
    // and non-ASCII bytes are percent-encoded.
    if (opaque) {
        for (char c : input)
            if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
        return encoded(input, EncodeSet::c0);
    }
    // Special-scheme hosts are percent-decoded and lowercased first, so "EX%41MPLE.com" becomes
    // "example.com".
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        // A non-ASCII domain needs IDNA, which this parser does not do.
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        c = lower(c);
    }
    if (domain.empty()) return std::nullopt;
    for (char c : domain)
        if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// ---- paths ----

bool is_drive_letter(std::string_view s) {
    // A drive letter is an ASCII letter followed by ':' or '|', such as "C:" or "c|".
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
// The letter pair must be followed by the end or a separator, so "C:x" does not count.
bool starts_with_drive_letter(std::string_view s) {
    return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}
// Dot segments also match percent-encoded dots in either case, such as "%2E" or ".%2e".
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// A file URL whose only segment is a normalised drive letter keeps it, so ".." cannot climb above
// "C:".
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Trims bytes up to 0x20 (C0 controls and space) from both ends, then removes every tab, LF and
// CR, including those in the middle.
std::string preprocess(std::string_view input) {
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    for (char c : input.substr(begin, end - begin))
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment
};

// Used once per parse. p_ is signed because states step back with --p_ so the loop's ++p_ re-reads
// the same character in the new state, and the scheme state rewinds to -1 to restart from the
// first character.
class Parser {
public:
    Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

    // step runs once per position plus once at end of input, where c() yields end_of_input so each
    // state can flush buffer_; the loop ends only when p_ is still at or past the end after a
    // step.
    std::optional<Url> run() {
        for (;; ++p_) {
            if (!step()) return std::nullopt;
            if (p_ >= static_cast<long>(in_.size())) break;
        }
        return std::move(url_);
    }

private:
    int c() const {
        return p_ >= 0 && p_ < static_cast<long>(in_.size()) ? static_cast<unsigned char>(in_[p_])
                                                             : end_of_input;
    }
    // Only the upper bound is checked, so callers use it only while p_ is within the input.
    int next(long ahead = 1) const {
        const long i = p_ + ahead;
        return i < static_cast<long>(in_.size()) ? static_cast<unsigned char>(in_[i]) : end_of_input;
    }
    // Text from the current position onward, used for drive-letter lookahead.
    std::string_view rest() const {
        return p_ < static_cast<long>(in_.size()) ? std::string_view(in_).substr(p_) : std::string_view();
    }
    bool special() const { return special_scheme(url_.scheme); }
    bool special_backslash() const { return special() && c() == '\\'; }

    void begin_query() { url_.query = ""; state_ = State::query; }
    void begin_fragment() { url_.fragment = ""; state_ = State::fragment; }
    // Needs a non-null base_; every caller is reached only after a base was checked.
    void copy_authority_from_base() {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
    }

    bool step();

    std::string in_;
    const Url* base_;
    Url url_;
    State state_ = State::scheme_start;
    long p_ = 0;
    std::string buffer_;
    // at_sign_seen_ marks a second '@' in the authority, inside_brackets_ keeps ':' in an IPv6
    // literal from starting a port, and password_token_seen_ marks the first ':' of the userinfo.
    bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

bool Parser::step() {
    const int ch = c();
    switch (state_) {
    case State::scheme_start:
        if (is_alpha(ch)) {
            buffer_ += lower(static_cast<char>(ch));
            state_ = State::scheme;
        } else {
            // Step back so no_scheme examines this same first character.
            state_ = State::no_scheme;
            --p_;
        }
        return true;
    case State::scheme:
        if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
            buffer_ += lower(static_cast<char>(ch));
        } else if (ch == ':') {
            url_.scheme = std::move(buffer_);
            buffer_.clear();
            if (url_.scheme == "file") {
                state_ = State::file;
            } else if (special() && base_ && base_->scheme == url_.scheme) {
                state_ = State::special_relative_or_authority;
            } else if (special()) {
                state_ = State::special_authority_slashes;
            } else if (next() == '/') {
                state_ = State::path_or_authority;
                // Consumes the '/' so path_or_authority tests for a second one.
                ++p_;
            } else {
                url_.opaque_path = true;
                state_ = State::opaque_path;
            }
        } else {
            buffer_.clear();
            state_ = State::no_scheme;
            p_ = -1;
        }
        return true;
    case State::no_scheme:
        // Fails without a base, or when the base has an opaque path and the input is not just a
        // fragment; "#x" against "mailto:a" keeps the base's opaque path and query.
        if (!base_ || (base_->opaque_path && ch != '#')) return false;
        if (base_->opaque_path) {
            url_.scheme = base_->scheme;
            url_.opaque_path = true;
            url_.opaque = base_->opaque;
            url_.query = base_->query;
            begin_fragment();
        } else {
            state_ = base_->scheme == "file" ? State::file : State::relative;
            --p_;
        }
        return true;
    case State::special_relative_or_authority:
        if (ch == '/' && next() == '/') {
            state_ = State::special_authority_ignore_slashes;
            ++p_;
        } else {
            state_ = State::relative;
            --p_;
        }
        return true;
    case State::path_or_authority:
        if (ch == '/') {
            state_ = State::authority;
        } else {
            state_ = State::path;
            --p_;
        }
        return true;
    case State::relative:
        url_.scheme = base_->scheme;
        if (ch == '/' || special_backslash()) {
            state_ = State::relative_slash;
        } else {
            copy_authority_from_base();
            url_.path = base_->path;
            url_.query = base_->query;
            if (ch == '?') {
                begin_query();
            } else if (ch == '#') {
                begin_fragment();
            } else if (ch != end_of_input) {
                url_.query.reset();
                shorten_path(url_);
                state_ = State::path;
                --p_;
            }
        }
        return true;
    case State::relative_slash:
        // A second slash (or backslash for special schemes) starts a new authority; otherwise the
        // path is rooted under the base's authority, as in "/x".
        if (special() && (ch == '/' || ch == '\\')) {
            state_ = State::special_authority_ignore_slashes;
        } else if (ch == '/') {
            state_ = State::authority;
        } else {
            copy_authority_from_base();
            state_ = State::path;
            --p_;
        }
        return true;
    // Tolerates missing slashes, so "http:h" still reads "h" as the host.
    case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (ch == '/' && next() == '/') ++p_;
        else --p_;
        return true;
    case State::special_authority_ignore_slashes:
        if (ch != '/' && ch != '\\') {
            state_ = State::authority;
            --p_;
        }
        return true;
    case State::authority:
        // Each '@' moves the buffered text into userinfo. A second '@' means the earlier one
        // belonged to the credentials, so it is prepended as "%40": "a@b@c" gives username "a%40b"
        // and host "c". Only the first ':' across all of them separates username from password.
        if (ch == '@') {
            if (at_sign_seen_) buffer_ = "%40" + buffer_;
            at_sign_seen_ = true;
            for (char b : buffer_) {
                if (b == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_encoded(password_token_seen_ ? url_.password : url_.username,
                               static_cast<unsigned char>(b), EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (ch == end_of_input || ch == '/' || ch == '?' || ch == '#' || special_backslash()) {
            // An '@' with no host after it fails. Otherwise p_ rewinds by the buffer length plus
            // one, to the first character after the last '@', so the host state re-reads that
            // text.
            if (at_sign_seen_ && buffer_.empty()) return false;
            p_ -= static_cast<long>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += static_cast<char>(ch);
        }
        return true;
    case State::host:
        if (ch == ':' && !inside_brackets_) {
            if (buffer_.empty()) return false;
            url_.host = parse_host(buffer_, !special());
            if (!url_.host) return false;
            buffer_.clear();
            state_ = State::port;
        } else if (ch == end_of_input || ch == '/' || ch == '?' || ch == '#' || special_backslash()) {
            --p_;
            // Special schemes need a non-empty host; a non-special one gets an empty host instead.
            if (special() && buffer_.empty()) return false;
            if (buffer_.empty()) {
                url_.host = "";
            } else {
                url_.host = parse_host(buffer_, !special());
                if (!url_.host) return false;
            }
            buffer_.clear();
            state_ = State::path_start;
        } else {
            if (ch == '[') inside_brackets_ = true;
            if (ch == ']') inside_brackets_ = false;
            buffer_ += static_cast<char>(ch);
        }
        return true;
    case State::port:
        if (is_digit(ch)) {
            buffer_ += static_cast<char>(ch);
            // Leading zeros are allowed; only the value must fit.
            if (buffer_.size() > 5 && buffer_.front() == '0') buffer_.erase(0, 1);
            // Over five digits after dropping a leading zero means the value cannot fit.
            if (buffer_.size() > 5) return false;
        } else if (ch == end_of_input || ch == '/' || ch == '?' || ch == '#' || special_backslash()) {
            if (!buffer_.empty()) {
                const unsigned long value = std::stoul(buffer_);
                if (value > 65535) return false;
                if (default_port(url_.scheme) == value) url_.port.reset();
                else url_.port = static_cast<std::uint16_t>(value);
                buffer_.clear();
            }
            state_ = State::path_start;
            --p_;
        } else {
            return false;
        }
        return true;
    case State::file:
        url_.scheme = "file";
        url_.host = "";
        if (ch == '/' || ch == '\\') {
            state_ = State::file_slash;
        } else if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            url_.path = base_->path;
            url_.query = base_->query;
            if (ch == '?') {
                begin_query();
            } else if (ch == '#') {
                begin_fragment();
            } else if (ch != end_of_input) {
                url_.query.reset();
                // A drive-letter remainder starts a fresh path instead of resolving against the
                // base path.
                if (!starts_with_drive_letter(rest())) shorten_path(url_);
                else url_.path.clear();
                state_ = State::path;
                --p_;
            }
        } else {
            state_ = State::path;
            --p_;
        }
        return true;
    case State::file_slash:
        if (ch == '/' || ch == '\\') {
            state_ = State::file_host;
        } else {
            if (base_ && base_->scheme == "file") {
                url_.host = base_->host;
                // "/x" against a file base keeps the base host and, unless the input has its own
                // drive letter, the base's drive-letter segment.
                if (!starts_with_drive_letter(rest()) && !base_->path.empty() &&
                    is_normalized_drive_letter(base_->path[0]))
                    url_.path.push_back(base_->path[0]);
            }
            state_ = State::path;
            --p_;
        }
        return true;
    case State::file_host:
        if (ch == end_of_input || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
            --p_;
            if (is_drive_letter(buffer_)) {
                state_ = State::path;
            } else if (buffer_.empty()) {
                url_.host = "";
                state_ = State::path_start;
            } else {
                url_.host = parse_host(buffer_, false);
                if (!url_.host) return false;
                if (*url_.host == "localhost") url_.host = "";
                buffer_.clear();
                state_ = State::path_start;
            }
        } else {
            buffer_ += static_cast<char>(ch);
        }
        return true;
    case State::path_start:
        if (special()) {
            state_ = State::path;
            // Special schemes consume one leading slash or backslash here; anything else is
            // re-read by the path state.
            if (ch != '/' && ch != '\\') --p_;
        } else if (ch == '?') {
            begin_query();
        } else if (ch == '#') {
            begin_fragment();
        } else if (ch != end_of_input) {
            state_ = State::path;
            if (ch != '/') --p_;
        }
        return true;
    case State::path:
        if (ch == end_of_input || ch == '/' || special_backslash() || ch == '?' || ch == '#') {
            const bool slash = ch == '/' || special_backslash();
            // ".." pops a segment, and when it ends the path an empty segment is added, so "/a/.."
            // serialises as "/"; "." likewise adds an empty segment only at the end.
            if (is_double_dot(buffer_)) {
                shorten_path(url_);
                if (!slash) url_.path.emplace_back();
            } else if (is_single_dot(buffer_)) {
                if (!slash) url_.path.emplace_back();
            } else {
                // The first file segment's drive letter is normalised, so "C|" is stored as "C:".
                if (url_.scheme == "file" && url_.path.empty() && is_drive_letter(buffer_))
                    buffer_[1] = ':';
                url_.path.push_back(buffer_);
            }
            buffer_.clear();
            if (ch == '?') begin_query();
            if (ch == '#') begin_fragment();
        } else {
            append_encoded(buffer_, static_cast<unsigned char>(ch), EncodeSet::path);
        }
        return true;
    case State::opaque_path:
        if (ch == '?') {
            begin_query();
        } else if (ch == '#') {
            begin_fragment();
        } else if (ch == ' ' && (next() == '?' || next() == '#')) {
            url_.opaque += "%20";
        } else if (ch != end_of_input) {
            append_encoded(url_.opaque, static_cast<unsigned char>(ch), EncodeSet::c0);
        }
        return true;
    case State::query:
        if (ch == '#') begin_fragment();
        else if (ch != end_of_input)
            append_encoded(*url_.query, static_cast<unsigned char>(ch),
                           special() ? EncodeSet::special_query : EncodeSet::query);
        return true;
    case State::fragment:
        if (ch != end_of_input)
            append_encoded(*url_.fragment, static_cast<unsigned char>(ch), EncodeSet::fragment);
        return true;
    }
    // Reached only for a state value outside the enum; parsing fails.
    return false;
}

}  // namespace

// An empty path gives an empty string; otherwise each segment is preceded by '/'.
std::string Url::pathname() const {
    if (opaque_path) return opaque;
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

// Credentials are written only when one of them is non-empty. Without a host, a path starting with
// an empty segment gets "/." so it is not read back as an authority: path "", "x" under "web+demo"
// gives "web+demo:/.//x".
std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
    return Parser(preprocess(input), base).run();
}

// An unparsable base makes the whole call fail.
std::optional<Url> parse_url(std::string_view input, std::string_view base) {
    const auto parsed_base = parse_url(base);
    if (!parsed_base) return std::nullopt;
    return parse_url(input, &*parsed_base);
}

bool is_local_server_page(const std::string& url, std::uint16_t port) {
    const auto parsed = parse_url(url);
    if (!parsed || !parsed->host) return false;
    if (*parsed->host != "127.0.0.1" && *parsed->host != "localhost") return false;
    return parsed->port.value_or(80) == port;
}

}  // namespace tw::fw
