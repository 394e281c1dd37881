/*
 * Checks the log excerpt helpers against logs built in a private HOME: log_tail returns the last n
 * non-blank lines read from a byte offset inside a bounded window, log_tail_message wraps such a
 * tail in one of three texts, and port_conflict_in_log looks for bind-failure phrases. Each case
 * builds a LogHome first, so the helpers read that case's log, and the earlier HOME returns when
 * the case ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/log_excerpt.hpp"
#include "unit/sandbox.hpp"

using namespace tw::shell;
using tw::test::EnvGuard;
using tw::test::TempDir;

namespace {

// Expected once for each byte that cannot be read as UTF-8, as the invalid-UTF-8 and mid-character
// cases show.
const std::string FFFD = "\xEF\xBF\xBD";

// A HOME of its own whose log holds the given bytes (nullopt: no log file).
class LogHome {
public:
    // dir_ is declared before home_, so the folder exists when HOME is pointed at it, and the
    // guard is destroyed first, restoring HOME before the folder goes.
    explicit LogHome(const std::optional<std::string>& log) : home_("HOME", dir_.path()) {
        if (log) tw::test::write_file(dir_ / "Library/Logs/Tarnwick.log", *log);
    }

private:
    TempDir dir_;
    EnvGuard home_;
};

// "line from" .. "line to", joined by LF, none after the last.
std::string numbered_lines(int from, int to) {
    std::string text;
    for (int k = from; k <= to; ++k) text += (k > from ? "\nline " : "line ") + std::to_string(k);
    return text;
}

}  // namespace

TEST(LogExcerpt, TailKeepsTheLastNonBlankLines) {
    const std::string long_run(70000, 'X');
    struct Case {
        const char* name;
        std::optional<std::string> log;
        std::uint64_t start;
        std::size_t n;
        std::string tail;
    };
    // Blank means only whitespace, no-break space included; a line-ending CR goes, but leading
    // spaces and an inner CR stay. In the window case the file is 6 + 70000 + 1 + 5 bytes, and its
    // last 65536 bytes are 65530 X's, one LF and the 5 bytes of "last" plus its LF.
    const std::vector<Case> cases = {
        {"CRLF and blank lines", "a\r\nb\n\n \t\r\n\xC2\xA0\nc", 0, 30, "a\nb\nc"},
        {"indentation and inner CR stay", "  indented\nx\ry\n", 0, 30, "  indented\nx\ry"},
        {"only the last n", "1\n2\n3\n", 0, 2, "2\n3"},
        {"n of zero", "1\n2\n", 0, 0, ""},
        {"from the start offset", "old\nnew\n", 4, 30, "new"},
        {"offset past the end", "old\n", 100, 30, ""},
        {"offset inside a character", "\xC3\xA9t\xC3\xA9\n", 1, 30, FFFD + "t\xC3\xA9"},
        {"invalid UTF-8", "bad\xFF\xFE\n", 0, 30, "bad" + FFFD + FFFD},
        {"only blank lines", "\n  \n\t\n", 0, 30, ""},
        {"missing file", std::nullopt, 0, 30, ""},
        // 65,536 bytes back from the end lands inside the long line: its
        // cut-off end counts as a line.
        {"window cuts a line", "first\n" + long_run + "\nlast\n", 0, 30,
         std::string(65536 - 6, 'X') + "\nlast"},
    };
    for (const auto& c : cases) {
        LogHome home(c.log);
        EXPECT_EQ(log_tail(c.start, c.n), c.tail) << c.name;
    }
}

TEST(LogExcerpt, MessageQuotesNewLinesThenOlderOnesThenSaysEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string> log;
        std::uint64_t start;
        std::string message;
    };
    const std::string twenty = numbered_lines(1, 20) + "\n";
    const std::string ten = numbered_lines(1, 10) + "\n";
    const std::string empty_text =
        "\n\nThe log is empty: the server did not get far enough to write to it.";
    // Twenty new lines give the last 14 (7 to 20). A start equal to the file size means nothing is
    // new, so the 8 lines from before are quoted (3 to 10). No non-blank line, or no file, gives
    // the empty text.
    const std::vector<Case> cases = {
        {"new lines, at most 14", twenty, 0,
         "\n\nLast log lines:\n" + numbered_lines(7, 20)},
        {"nothing new: 8 older lines", ten, ten.size(),
         "\n\nNothing was written to the log during this start. Its last lines, from before:\n" +
             numbered_lines(3, 10)},
        {"only blank lines", "\n \n\t\n", 0, empty_text},
        {"no log", std::nullopt, 0, empty_text},
    };
    for (const auto& c : cases) {
        LogHome home(c.log);
        EXPECT_EQ(log_tail_message(c.start), c.message) << c.name;
    }
}

TEST(LogExcerpt, PortConflictTexts) {
    struct Case {
        std::string tail;
        bool conflict;
    };
    // Matching ignores case and finds a phrase inside longer text, as 100481 shows; a partial
    // phrase or digits split by a space do not match.
    const std::vector<Case> cases = {
        {"ERROR:    [Errno 98] error while attempting to bind on address", true},
        {"OSError: [Errno 98] Address already in use", true},
        {"ADDRESS ALREADY IN USE", true},
        {"OnLy OnE UsAgE Of EaCh SoCkEt AdDrEsS is normally permitted", true},
        {"[WinError 100481]", true},  // inside a longer number
        {"address in use", false},
        {"1004 8", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(port_conflict_in_log(c.tail), c.conflict) << c.tail;
}
