/*
 * Tests the shell's page commands. Dispatch matches command names byte for byte, and a missing
 * record is rejected. The status reply is JSON with a fixed key order and escaping, default values
 * under a poisoned lock, and a fresh read on each poll. Restart resets some record fields, starts
 * on another thread and takes the RESTART_IN_PROGRESS flag so only one runs at a time; the flag is
 * released even if the start throws. CommandIo hooks only count restarts and log views, so no real
 * server or window is involved.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "shell/commands.hpp"
#include "supervision_fakes.hpp"

using namespace tw::shell;
using tw::test::FakeBackend;

namespace {

struct CommandsTest : ::testing::Test {
    void SetUp() override {
        tw::test::reset_flags();
        // status finds its record through the backend's managed SharedCell.
        backend->state().manage<SharedCell>(shared);
    }
    void TearDown() override { tw::test::reset_flags(); }

    // Calls the handler and reports whether it handled the call and its answer.
    std::pair<bool, std::optional<std::string>> call(const std::string& command) {
        // resolve and reject both write into answer, with rejections prefixed, so an unhandled
        // call shows as an empty answer.
        std::optional<std::string> answer;
        tw::fw::PageCall page_call;
        page_call.command = command;
        page_call.app = tw::fw::AppHandle(backend);
        page_call.resolve = [&](const std::string& json) { answer = json; };
        page_call.reject = [&](const std::string& message) { answer = "rejected: " + message; };
        const bool handled = dispatch_command_with(page_call, io);
        return {handled, answer};
    }

    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    SharedRef shared = make_shared_state(8877);
    int restarts_started = 0;
    int logs_shown = 0;
    // The restart hook runs on the restart thread, so readers wait with restart_finished first.
    CommandIo io{[this](SharedRef, std::uint16_t) { ++restarts_started; },
                 [this] { ++logs_shown; }};
};

// Waits for the restart thread to release the flag.
bool restart_finished() {
    // Checks the flag up to 2000 times, 1 ms apart, and reports false if it is still set.
    for (int i = 0; i < 2000 && RESTART_IN_PROGRESS.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !RESTART_IN_PROGRESS.load();
}

}  // namespace

// Only the three exact names are handled. Any other name returns false and neither resolves nor
// rejects. Of the cases, one restart and one show_log reach their hooks.
TEST_F(CommandsTest, NamesMatchByteForByte) {
    struct Case {
        std::string name;
        bool handled;
    };
    const Case cases[] = {
        {"status", true},    {"restart", true},  {"show_log", true}, {"Status", false},
        {"status ", false},  {" status", false}, {"show-log", false}, {"SHOW_LOG", false},
        {"", false},         {"restart\n", false},
    };
    for (const auto& c : cases) {
        auto [handled, answer] = call(c.name);
        EXPECT_EQ(handled, c.handled) << "[" << c.name << "]";
        EXPECT_EQ(answer.has_value(), c.handled) << "[" << c.name << "]";
    }
    // The restart hook ran on its own thread; waiting first makes the count reliable.
    ASSERT_TRUE(restart_finished());
    EXPECT_EQ(restarts_started, 1);
    EXPECT_EQ(logs_shown, 1);
}

TEST_F(CommandsTest, RestartAndShowLogAnswerNull) {
    EXPECT_EQ(call("show_log").second, "null");
    EXPECT_EQ(call("restart").second, "null");
    ASSERT_TRUE(restart_finished());
    // With a restart already marked as running, restart still answers "null".
    RESTART_IN_PROGRESS = true;
    EXPECT_EQ(call("restart").second, "null");
}

TEST(Commands, MissingManagedStateRejectsTheCall) {
    tw::fw::PageCall page_call;
    page_call.command = "status";
    page_call.app = tw::fw::AppHandle(std::make_shared<FakeBackend>());
    std::string rejected;
    page_call.resolve = [](const std::string&) { FAIL() << "resolved without state"; };
    page_call.reject = [&](const std::string& message) { rejected = message; };
    EXPECT_TRUE(dispatch_command_with(page_call, real_command_io()));
    // Handled, but rejected with a message that names the missing registration, and never
    // resolved.
    EXPECT_NE(rejected.find("registered"), std::string::npos) << rejected;
}

// A fresh record gives port 8877 and the phase "Checking the workspace…". Once the lock is
// poisoned, every field reads as its default (port 0, empty phase), even though ready, phase and
// restarts were set just before.
TEST(StatusReply, FreshAndPoisonedRecordsGiveExactText) {
    auto shared = make_shared_state(8877);
    EXPECT_EQ(status_reply_json(shared),
              "{\"ready\":false,\"first_run\":false,\"setup_code\":\"\",\"code_path\":\"\","
              "\"hw_line\":\"\",\"port\":8877,\"error\":\"\",\"phase\":\"Checking the "
              "workspace\u2026\",\"open_url\":\"\",\"stopped\":false,\"restarts\":0,"
              "\"log_path\":\"\"}");
    {
        auto g = shared->lock();
        g->ready = true;
        g->phase = "Ready.";
        g->restarts = 3;
    }
    tw::test::poison(shared);
    EXPECT_EQ(status_reply_json(shared),
              "{\"ready\":false,\"first_run\":false,\"setup_code\":\"\",\"code_path\":\"\","
              "\"hw_line\":\"\",\"port\":0,\"error\":\"\",\"phase\":\"\",\"open_url\":\"\","
              "\"stopped\":false,\"restarts\":0,\"log_path\":\"\"}");
}

// Whatever the strings hold, the reply is one line of valid JSON with all twelve keys in a fixed
// order. Port is an unsigned number, and restarts holds the largest 32-bit value. Each invalid
// UTF-8 byte becomes one U+FFFD, so \xff\xfe gives two; the cut sequence \xe2\x80 gives just one.
TEST(StatusReply, AnyTextGivesValidJsonWithEveryKeyInOrder) {
    struct Case {
        const char* label;
        std::string text;
        std::string expected;  // as JSON-decoded
    };
    const Case cases[] = {
        {"quotes and backslash", "say \"hi\" \\ there", "say \"hi\" \\ there"},
        {"control characters", std::string("a\nb\tc\x01\x1f", 7), std::string("a\nb\tc\x01\x1f", 7)},
        {"invalid UTF-8", "bad \xff\xfe end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"cut sequence", "cut \xe2\x80", "cut \xEF\xBF\xBD"},
        {"non-ASCII", "Caf\xC3\xA9 \xE2\x80\x94 ok", "Caf\xC3\xA9 \xE2\x80\x94 ok"},
    };
    for (const auto& c : cases) {
        auto shared = make_shared_state(65535);
        {
            auto g = shared->lock();
            g->ready = g->first_run = g->stopped = true;
            g->setup_code = g->code_path = g->hw_line = g->error = c.text;
            g->phase = g->open_url = g->log_path = c.text;
            g->restarts = 4294967295u;
        }
        const std::string text = status_reply_json(shared);
        // Control characters must be escaped, so no raw newline may appear.
        EXPECT_EQ(text.find('\n'), std::string::npos) << c.label;
        // ordered_json keeps the text's key order for items(); with exceptions off, a parse error
        // gives a discarded value instead of throwing.
        const auto reply = nlohmann::ordered_json::parse(text, nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << c.label << ": " << text;
        std::vector<std::string> keys;
        for (const auto& item : reply.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"ready", "first_run", "setup_code", "code_path",
                                                  "hw_line", "port", "error", "phase", "open_url",
                                                  "stopped", "restarts", "log_path"}))
            << c.label;
        EXPECT_TRUE(reply["port"].is_number_unsigned());
        EXPECT_EQ(reply["port"].get<std::uint64_t>(), 65535u);
        EXPECT_EQ(reply["restarts"].get<std::uint64_t>(), 4294967295u);
        for (const char* key : {"setup_code", "code_path", "hw_line", "error", "phase",
                                "open_url", "log_path"})
            EXPECT_EQ(reply[key].get<std::string>(), c.expected) << c.label << " " << key;
        for (const char* key : {"ready", "first_run", "stopped"})
            EXPECT_EQ(reply[key], true) << c.label << " " << key;
    }
}

TEST(StatusReply, EachPollReadsTheRecordAsItIsNow) {
    // The text of an unchanged record may be reused; a change in any field must show.
    struct Case {
        const char* field;
        void (*change)(Shared&);
        const char* expected;  // a piece of the new text
    };
    const Case cases[] = {
        {"ready", [](Shared& s) { s.ready = true; }, "\"ready\":true"},
        {"first_run", [](Shared& s) { s.first_run = true; }, "\"first_run\":true"},
        {"setup_code", [](Shared& s) { s.setup_code = "AB12"; }, "\"setup_code\":\"AB12\""},
        {"code_path", [](Shared& s) { s.code_path = "/c"; }, "\"code_path\":\"/c\""},
        {"hw_line", [](Shared& s) { s.hw_line = "ok"; }, "\"hw_line\":\"ok\""},
        {"port", [](Shared& s) { s.port = 9000; }, "\"port\":9000"},
        {"error", [](Shared& s) { s.error = "x"; }, "\"error\":\"x\""},
        {"phase", [](Shared& s) { s.phase = "Ready."; }, "\"phase\":\"Ready.\""},
        {"open_url", [](Shared& s) { s.open_url = "/e"; }, "\"open_url\":\"/e\""},
        {"stopped", [](Shared& s) { s.stopped = true; }, "\"stopped\":true"},
        {"restarts", [](Shared& s) { s.restarts = 2; }, "\"restarts\":2"},
        {"log_path", [](Shared& s) { s.log_path = "/l"; }, "\"log_path\":\"/l\""},
    };
    for (const auto& c : cases) {
        auto shared = make_shared_state(8877);
        const std::string before = status_reply_json(shared);
        // Two reads of an unchanged record give the same text.
        EXPECT_EQ(status_reply_json(shared), before) << c.field;
        c.change(*shared->lock());
        const std::string after = status_reply_json(shared);
        EXPECT_NE(after.find(c.expected), std::string::npos) << c.field << ": " << after;
    }
}

// An accepted restart sets ready to false, clears error and sets the starting phase. It keeps the
// other five fields checked. The start hook gets the same SharedRef and the record's port, 9123.
TEST(Restart, AcceptedResetsThreeFieldsAndStartsOnTheRecordPort) {
    tw::test::reset_flags();
    auto shared = make_shared_state(9123);
    {
        auto g = shared->lock();
        g->ready = true;
        g->first_run = true;
        g->error = "It failed.";
        g->open_url = "/entry";
        g->stopped = true;
        g->restarts = 2;
        g->hw_line = "Verdict: fine";
        g->log_path = "/log";
    }
    // started reports the port the hook received, and release holds the hook until the test has
    // checked the record and the flag.
    std::promise<std::uint16_t> started;
    std::promise<void> release;
    // Shared so the lambda can wait on it.
    auto released = release.get_future().share();
    restart(shared, [&](SharedRef ref, std::uint16_t port) {
        EXPECT_EQ(ref, shared);
        started.set_value(port);
        released.wait();
    });
    EXPECT_EQ(started.get_future().get(), 9123);
    {
        auto g = shared->lock();
        EXPECT_FALSE(g->ready);
        EXPECT_TRUE(g->error.empty());
        EXPECT_EQ(g->phase, "Starting the workspace server\u2026");
        EXPECT_TRUE(g->first_run);
        EXPECT_EQ(g->open_url, "/entry");
        EXPECT_TRUE(g->stopped);
        EXPECT_EQ(g->restarts, 2u);
        EXPECT_EQ(g->hw_line, "Verdict: fine");
        EXPECT_EQ(g->log_path, "/log");
    }
    // While the sequence runs, the flag stays taken; it is freed when it ends.
    EXPECT_TRUE(RESTART_IN_PROGRESS.load());
    release.set_value();
    EXPECT_TRUE(restart_finished());
}

TEST(Restart, AlreadyInProgressChangesNothing) {
    tw::test::reset_flags();
    RESTART_IN_PROGRESS = true;
    auto shared = make_shared_state(8877);
    {
        auto g = shared->lock();
        g->error = "It failed.";
        g->phase = "Failed.";
    }
    bool started = false;
    restart(shared, [&](SharedRef, std::uint16_t) { started = true; });
    // A start-up thread would hold a copy of the state until it ended, and
    // would have set `started` by then: the count below shows there is none.
    EXPECT_FALSE(started);
    EXPECT_TRUE(RESTART_IN_PROGRESS.load());
    auto g = shared->lock();
    EXPECT_EQ(g->error, "It failed.");
    EXPECT_EQ(g->phase, "Failed.");
    EXPECT_EQ(shared.use_count(), 1);
    // The flag was set by hand above.
    tw::test::reset_flags();
}

// run_restart is called directly with the flag already taken, as restart would leave it. The
// exception reaches the caller, and the flag is still freed.
TEST(Restart, FaultInTheStartUpStillReleasesTheFlag) {
    tw::test::reset_flags();
    RESTART_IN_PROGRESS = true;
    auto shared = make_shared_state(8877);
    EXPECT_THROW(run_restart(shared, 8877,
                             [](SharedRef, std::uint16_t) { throw std::runtime_error("disk gone"); }),
                 std::runtime_error);
    EXPECT_FALSE(RESTART_IN_PROGRESS.load()) << "a later restart must be able to run";
}

// The port can't be read from a poisoned record, so the start uses 8877 instead of 9123.
TEST(Restart, PoisonedLockStartsOnTheDefaultPort) {
    tw::test::reset_flags();
    auto shared = make_shared_state(9123);
    tw::test::poison(shared);
    std::promise<std::uint16_t> started;
    restart(shared, [&](SharedRef, std::uint16_t port) { started.set_value(port); });
    EXPECT_EQ(started.get_future().get(), 8877);
    EXPECT_TRUE(restart_finished());
}
