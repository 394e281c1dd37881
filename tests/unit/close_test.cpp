/*
 * Tests the close path of the shell in two layers. The pure steps are checked through case tables:
 * reading the closing answer, the decision from the first answer, one poll pass, mapping a choice
 * to a mode, and the twenty-second repeat rule. A fixture then runs the whole close road with a
 * virtual clock, a scripted server and CloseIo callbacks that run thread bodies inline, so each
 * scenario finishes before its call returns. The scenarios compare the exact HTTP calls, backend
 * calls, kills and global flags that result. The flags are process globals and are reset around
 * every case.
 */
#include <gtest/gtest.h>

#include "shell/close.hpp"
#include "supervision_fakes.hpp"

using namespace tw::shell;
using tw::test::FakeBackend;
using tw::test::FakeServer;
using tw::test::VirtualClock;

namespace {

// Pastes raw JSON fragments into one object and leaves out the empty ones, so a fragment can be
// the wrong type on purpose. For example closing("true", "\"keep\"") gives
// {"indexing":true,"pref":"keep"}, and closing("false") gives {"indexing":false}.
std::string closing(const std::string& indexing, const std::string& pref = "",
                    const std::string& ask = "") {
    std::string body = "{";
    if (!indexing.empty()) body += "\"indexing\":" + indexing;
    // A size above 1 means something already follows the opening brace, so a comma is needed
    // before the next key.
    if (!pref.empty()) body += std::string(body.size() > 1 ? "," : "") + "\"pref\":" + pref;
    if (!ask.empty()) body += std::string(body.size() > 1 ? "," : "") + "\"ask\":" + ask;
    return body + "}";
}

}  // namespace

// Shows that a field of the wrong JSON type reads as missing without losing the other fields,
// while text that does not parse as a JSON object leaves every field missing.
TEST(ClosingAnswer, WrongTypesAreMissingAndBadJsonIsNull) {
    struct Case {
        std::string body;
        std::optional<bool> indexing;
        std::optional<std::string> pref;
        std::optional<std::string> choice;
        std::optional<double> ack;
    };
    // The largest finite double: the cases expect 1e999 to clamp to it and -1E+999 to its
    // negative, while 1e-999 reads as 0.0.
    const double big = 1.7976931348623157e308;
    // An empty choice reads as missing, but an empty pref stays "". An integer above the 64-bit
    // range still reads as a double. A 400-digit number under an unknown key does not drop pref.
    // "1e999" inside strings stays text. A leading zero or a truncated object spoils the whole
    // body.
    const Case cases[] = {
        {"", {}, {}, {}, {}},
        {"not json", {}, {}, {}, {}},
        {"{\"indexing\":true", {}, {}, {}, {}},
        {"[true]", {}, {}, {}, {}},
        {"null", {}, {}, {}, {}},
        {"{\"indexing\":true,\"pref\":\"keep\"}", true, "keep", {}, {}},
        {"{\"indexing\":\"true\",\"pref\":1}", {}, {}, {}, {}},
        {"{\"indexing\":1,\"pref\":null}", {}, {}, {}, {}},
        {"{\"indexing\":false,\"pref\":\"\"}", false, "", {}, {}},
        {"{\"ask\":{\"choice\":\"keep\",\"ack\":1}}", {}, {}, "keep", 1.0},
        {"{\"ask\":{\"choice\":\"\",\"ack\":0.5}}", {}, {}, {}, 0.5},
        {"{\"ask\":{\"choice\":7,\"ack\":\"1\"}}", {}, {}, {}, {}},
        {"{\"ask\":{\"ack\":-3}}", {}, {}, {}, -3.0},
        {"{\"ask\":{\"ack\":18446744073709551615}}", {}, {}, {}, 18446744073709551615.0},
        {"{\"ask\":[{\"choice\":\"keep\"}]}", {}, {}, {}, {}},
        {"{\"ask\":\"keep\"}", {}, {}, {}, {}},
        // Numbers beyond the double range keep the rest of the answer.
        {"{\"indexing\":true,\"ask\":{\"ack\":1e999}}", true, {}, {}, big},
        {"{\"indexing\":true,\"ask\":{\"ack\":-1E+999}}", true, {}, {}, -big},
        {"{\"n\":" + std::string(400, '9') + ",\"pref\":\"stop\"}", {}, "stop", {}, {}},
        {"{\"pref\":\"1e999\",\"ask\":{\"choice\":\"a\\\"1e999\"}}", {}, "1e999", "a\"1e999", {}},
        {"{\"ask\":{\"ack\":1e-999}}", {}, {}, {}, 0.0},
        {"{\"ask\":{\"ack\":01}}", {}, {}, {}, {}},
        {"{\"ask\":{\"ack\":1e999", {}, {}, {}, {}},
    };
    // Each field is checked on its own, and the body is streamed into the message so a failure
    // names its input.
    for (const auto& c : cases) {
        const ClosingAnswer a = read_closing_answer(c.body);
        EXPECT_EQ(a.indexing, c.indexing) << c.body;
        EXPECT_EQ(a.pref, c.pref) << c.body;
        EXPECT_EQ(a.choice, c.choice) << c.body;
        EXPECT_EQ(a.ack, c.ack) << c.body;
    }
}

// Crosses every indexing value with every pref value and derives the expected decision. Only a
// JSON true counts as indexing, so "true" as a string, 1 and null all give Stop. The pref match is
// exact: "Keep" and "keep " fall through to no decision, which leaves the choice to the user.
TEST(CloseDecisions, FirstAnswerByIndexingAndPref) {
    const std::string indexing_values[] = {"true", "false", "", "\"true\"", "1", "null"};
    const std::string pref_values[] = {"\"keep\"", "\"stop\"", "\"ask\"", "\"\"", "\"Keep\"",
                                       "",         "1",        "null",   "\"keep \""};
    for (const auto& indexing : indexing_values) {
        for (const auto& pref : pref_values) {
            std::optional<QuitMode> expected;
            // Not indexing means nothing is lost by stopping, whatever the pref says.
            if (indexing != "true")
                expected = QuitMode::Stop;
            else if (pref == "\"keep\"")
                expected = QuitMode::Background;
            else if (pref == "\"stop\"")
                expected = QuitMode::Stop;
            EXPECT_EQ(first_answer_decision(read_closing_answer(closing(indexing, pref))),
                      expected)
                << closing(indexing, pref);
        }
    }
}

// poll_pass takes an optional reply, an acked flag passed by reference and a seconds count. It
// returns a choice, or nothing to keep polling.
TEST(CloseDecisions, OnePollPass) {
    struct Case {
        const char* label;
        std::optional<tw::shell::HttpReply> reply;
        bool acked_before;
        std::uint64_t s;
        std::optional<std::string> choice;
        bool acked_after;
    };
    using tw::test::ok_json;
    // Rules the table fixes. No reply or a non-200 status gives "stop". Any nonempty choice is
    // returned as given, even past the limits, and leaves acked alone. A numeric ack above 0 sets
    // acked (0.5 and 1e999 do; 0, -1 and "1" don't). Not indexing gives "stop" only while unacked.
    // Unacked, s 4 gives "keep" but s 3 keeps polling, even for a non-JSON body. Acked, "keep"
    // comes at s 1800, not 1799.
    const Case cases[] = {
        {"no answer", std::nullopt, true, 0, "stop", true},
        {"status 503", HttpReply{503, closing("true")}, true, 0, "stop", true},
        {"choice keep", ok_json(closing("true", "", "{\"choice\":\"keep\"}")), false, 0, "keep", false},
        {"choice cancel", ok_json(closing("true", "", "{\"choice\":\"cancel\"}")), true, 0, "cancel", true},
        {"choice Cancel", ok_json(closing("true", "", "{\"choice\":\"Cancel\"}")), true, 0, "Cancel", true},
        {"choice beats the limit", ok_json(closing("false", "", "{\"choice\":\"x\"}")), false, 5000, "x", false},
        {"empty choice", ok_json(closing("true", "", "{\"choice\":\"\",\"ack\":1}")), false, 0, {}, true},
        {"ack 0.5", ok_json(closing("true", "", "{\"ack\":0.5}")), false, 0, {}, true},
        {"ack 0", ok_json(closing("true", "", "{\"ack\":0}")), false, 0, {}, false},
        {"ack -1", ok_json(closing("true", "", "{\"ack\":-1}")), false, 0, {}, false},
        {"ack \"1\"", ok_json(closing("true", "", "{\"ack\":\"1\"}")), false, 0, {}, false},
        {"ack 1e999", ok_json(closing("true", "", "{\"ack\":1e999}")), false, 0, {}, true},
        {"not indexing, not acked", ok_json(closing("false")), false, 0, "stop", false},
        {"not indexing, acked before", ok_json(closing("false")), true, 0, {}, true},
        {"not indexing, acked now", ok_json(closing("false", "", "{\"ack\":2}")), false, 0, {}, true},
        {"indexing missing, not acked", ok_json("{}"), false, 0, {}, false},
        {"not JSON, not acked", ok_json("<html>"), false, 3, {}, false},
        {"not JSON, s 4", ok_json("<html>"), false, 4, "keep", false},
        {"not acked, s 3", ok_json(closing("true")), false, 3, {}, false},
        {"not acked, s 4", ok_json(closing("true")), false, 4, "keep", false},
        {"acked, s 4", ok_json(closing("true")), true, 4, {}, true},
        {"acked, s 1799", ok_json(closing("true")), true, 1799, {}, true},
        {"acked, s 1800", ok_json(closing("true")), true, 1800, "keep", true},
    };
    for (const auto& c : cases) {
        // acked is updated in place, so each case starts from its own copy.
        bool acked = c.acked_before;
        EXPECT_EQ(poll_pass(c.reply, acked, c.s), c.choice) << c.label;
        EXPECT_EQ(acked, c.acked_after) << c.label;
    }
}

// Only the exact "keep" keeps the server in the background, and only the exact "cancel" leaves the
// app open. Every other text, including case and spacing variants, stops it.
TEST(CloseDecisions, ChoiceToMode) {
    EXPECT_EQ(mode_for_choice("keep"), QuitMode::Background);
    EXPECT_EQ(mode_for_choice("cancel"), std::nullopt);
    for (const char* other : {"stop", "Cancel", "keep ", "Keep", "x"})
        EXPECT_EQ(mode_for_choice(other), QuitMode::Stop) << other;
}

// A repeat quits once now is at least first + 20. A clock that reads earlier than the first
// request never quits.
TEST(CloseDecisions, RepeatQuitsFromTwentyWallClockSeconds) {
    struct Case {
        std::uint64_t now;
        bool quits;
    };
    const std::uint64_t first = 1'700'000'000;
    const Case cases[] = {{first, false},      {first + 5, false}, {first + 19, false},
                          {first + 20, true},  {first + 600, true}, {first - 1, false},
                          {first - 100, false}};
    // The unsigned difference is cast so earlier times print as -1 and -100 instead of huge
    // values.
    for (const auto& c : cases)
        EXPECT_EQ(repeat_quits(c.now, first), c.quits) << static_cast<long long>(c.now - first);
}

namespace {

// The close road with a fake backend, a scripted server and threads that run
// inline, so each scenario is a straight sequence.
struct CloseRoadTest : ::testing::Test {
    // Resets the global flags, puts the shared record in the backend's managed state, and wires
    // every CloseIo hook to the fixture's recorders and scripted server.
    void SetUp() override {
        tw::test::reset_flags();
        // The close code looks up SharedCell through the app handle;
        // InternalFaultQuitsWithoutAMode uses a backend without it.
        backend->state().manage<SharedCell>(shared);
        io = CloseIo{
            &clock.timing(),
            [this](std::uint16_t port, std::string_view method, std::string_view path,
                   std::string_view token, int timeout_s) {
                // Every request must use the port that the port hook below returns.
                EXPECT_EQ(port, 9100);
                return server.request(method, path, token, timeout_s);
            },
            [] { return std::uint16_t{9100}; },
            [] { return std::string("tok-1"); },
            [this](std::uint32_t pid) {
                killed.push_back(pid);
                // Index i here belongs to killed[i].
                quitting_at_kill.push_back(QUITTING.load());
            },
            [this](std::function<void()> body) {
                // Counted even when the body is skipped, so a test with run_threads false can
                // still see that a thread was asked for.
                ++threads_started;
                // Running the body inline makes the close thread finish before on_close_requested
                // returns.
                if (run_threads) body();
            },
            [this](int status) { ended_with = status; },
        };
    }
    // Flags set by one test must not leak into the next.
    void TearDown() override { tw::test::reset_flags(); }

    // Answers GET /api/system/closing from the list, repeating the last one.
    void script_closing(std::vector<std::optional<HttpReply>> answers) {
        server_answers = std::move(answers);
    }

    // Paths of the POST calls, in the order they were made.
    std::vector<std::string> posts() { return server.paths_of("POST"); }

    VirtualClock clock;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    tw::fw::AppHandle handle{backend};
    // Port 9100 matches the port hook and the check in the request lambda.
    SharedRef shared = make_shared_state(9100);
    std::vector<std::optional<HttpReply>> server_answers;
    // Index of the next scripted GET answer, rewound by hand when a test scripts a new list.
    std::size_t next_answer = 0;
    FakeServer server{[this](const tw::test::HttpCall& call) -> std::optional<HttpReply> {
        // POSTs (the ask and the quit) always succeed with an empty object.
        if (call.method != "GET") return HttpReply{200, "{}"};
        // An empty script acts as an absent server.
        if (server_answers.empty()) return std::nullopt;
        // Clamping to the last index repeats the final answer for every later GET.
        const auto& answer = server_answers[std::min(next_answer, server_answers.size() - 1)];
        ++next_answer;
        return answer;
    }};
    std::vector<std::uint32_t> killed;
    // A launch that publishes its child after the take must see the quit.
    std::vector<bool> quitting_at_kill;
    int threads_started = 0;
    bool run_threads = true;
    std::optional<int> ended_with;
    // Filled in SetUp, where the lambdas can capture this.
    CloseIo io{};
};

}  // namespace

// The first request at 1000 starts one thread and records FIRST_CLOSE_AT. Requests at 1005, 1019
// and 990 start nothing. At 1020, twenty seconds later, a second thread quits in the background
// without changing FIRST_CLOSE_AT.
TEST_F(CloseRoadTest, RepeatedRequestsAreIgnoredForTwentySecondsThenQuitInTheBackground) {
    // The ask thread never runs, so the close stays pending, and that is the state the repeat rule
    // reads.
    run_threads = false;
    clock.set_unix(1000);
    on_close_requested(handle, io);
    EXPECT_EQ(threads_started, 1);
    EXPECT_TRUE(CLOSE_PENDING.load());
    EXPECT_EQ(FIRST_CLOSE_AT.load(), 1000u);
    for (std::uint64_t now : {1005, 1019, 990}) {
        clock.set_unix(now);
        on_close_requested(handle, io);
        EXPECT_EQ(threads_started, 1) << now;
    }
    // The quitting thread now runs inline, so its POST shows in posts().
    run_threads = true;
    clock.set_unix(1020);
    on_close_requested(handle, io);
    EXPECT_EQ(threads_started, 2);
    EXPECT_EQ(FIRST_CLOSE_AT.load(), 1000u);
    EXPECT_EQ(posts(), (std::vector<std::string>{"/api/system/quit?mode=background"}));
    EXPECT_TRUE(QUITTING.load());
    // Once quitting, nothing more starts.
    clock.set_unix(1100);
    on_close_requested(handle, io);
    EXPECT_EQ(threads_started, 2);
}

// Only CloseRequested while not quitting calls the prevent callback and starts the ask thread.
// Other event kinds are ignored.
TEST_F(CloseRoadTest, WindowCloseIsPreventedOnlyWhileNotQuitting) {
    run_threads = false;
    struct Case {
        tw::fw::WindowEventKind kind;
        bool quitting;
        bool prevented;
    };
    const Case cases[] = {
        {tw::fw::WindowEventKind::CloseRequested, false, true},
        {tw::fw::WindowEventKind::CloseRequested, true, false},
        {tw::fw::WindowEventKind::Destroyed, false, false},
        {tw::fw::WindowEventKind::Focused, false, false},
    };
    for (const auto& c : cases) {
        // Each case starts from clean flags before it sets its own QUITTING.
        tw::test::reset_flags();
        threads_started = 0;
        QUITTING = c.quitting;
        bool prevented = false;
        // The event carries the callback the handler calls to keep the window open.
        tw::fw::WindowEvent event{c.kind, [&] { prevented = true; }};
        on_window_event_with(handle, "any label", event, io);
        EXPECT_EQ(prevented, c.prevented);
        EXPECT_EQ(threads_started, c.prevented ? 1 : 0);
    }
}

// A first query that fails (no reply, 503, or status 0) kills CHILD_PID when the record is not
// ready. A poisoned lock also kills, because readiness can't be read. Every case then sets
// QUITTING, sends no POST, destroys main and exits 0.
TEST_F(CloseRoadTest, FailedFirstQueryEndsTheLaunchedServerOnlyBeforeReady) {
    struct Case {
        const char* label;
        std::optional<HttpReply> first;
        bool ready;
        bool poisoned;
        bool killed;
    };
    const Case cases[] = {
        {"no server, not ready", std::nullopt, false, false, true},
        {"503, not ready", HttpReply{503, "{}"}, false, false, true},
        {"unreadable status, not ready", HttpReply{0, ""}, false, false, true},
        {"no server, poisoned lock", std::nullopt, true, true, true},
        {"503, ready", HttpReply{503, "{}"}, true, false, false},
        {"no server, ready", std::nullopt, true, false, false},
    };
    for (const auto& c : cases) {
        tw::test::reset_flags();
        auto fresh = std::make_shared<FakeBackend>();
        auto record = make_shared_state(9100);
        record->lock()->ready = c.ready;
        // ready was set to true above, but after poisoning the case still expects a kill.
        if (c.poisoned) tw::test::poison(record);
        fresh->state().manage<SharedCell>(record);
        killed.clear();
        quitting_at_kill.clear();
        // The child pid that the close thread takes; after a kill the test expects it to read 0.
        CHILD_PID = 4242;
        script_closing({c.first});
        const auto posts_before = posts().size();
        // A fresh backend per case gives each its own record and call log, while io is shared.
        close_ask_thread(tw::fw::AppHandle(fresh), io);
        EXPECT_EQ(killed, c.killed ? std::vector<std::uint32_t>{4242} : std::vector<std::uint32_t>{})
            << c.label;
        // Each recorded kill saw QUITTING already true.
        EXPECT_EQ(quitting_at_kill, std::vector<bool>(killed.size(), true)) << c.label;
        EXPECT_EQ(CHILD_PID.load(), c.killed ? 0u : 4242u) << c.label;
        // The failed server gets no quit request.
        EXPECT_EQ(posts().size(), posts_before) << c.label;
        EXPECT_TRUE(QUITTING.load()) << c.label;
        EXPECT_EQ(fresh->calls(), (std::vector<std::string>{"destroy main", "exit 0"})) << c.label;
    }
    // No launched server recorded: nothing to end.
    tw::test::reset_flags();
    killed.clear();
    script_closing({std::nullopt});
    close_ask_thread(handle, io);
    EXPECT_TRUE(killed.empty());
}

// When the first answer settles the mode, exactly two calls are made: GET /api/system/closing with
// a 3 s timeout, then POST quit with that mode, the token "tok-1" and a 4 s timeout. "garbage"
// reads as not indexing, so it stops.
TEST_F(CloseRoadTest, SettledFirstAnswerQuitsWithItsModeAndToken) {
    struct Case {
        std::string body;
        std::string mode;
    };
    const Case cases[] = {
        {closing("false", "\"keep\""), "stop"},
        {closing("true", "\"keep\""), "background"},
        {closing("true", "\"stop\""), "stop"},
        {"garbage", "stop"},
    };
    for (const auto& c : cases) {
        tw::test::reset_flags();
        // The same body answers every call, including the POST.
        server.reset([&](const tw::test::HttpCall&) -> std::optional<HttpReply> {
            return tw::test::ok_json(c.body);
        });
        close_ask_thread(handle, io);
        const auto calls = server.calls();
        ASSERT_EQ(calls.size(), 2u) << c.body;
        EXPECT_EQ(calls[0].method, "GET");
        EXPECT_EQ(calls[0].path, "/api/system/closing");
        EXPECT_EQ(calls[0].timeout_s, 3);
        EXPECT_EQ(calls[1].method, "POST");
        EXPECT_EQ(calls[1].path, "/api/system/quit?mode=" + c.mode);
        EXPECT_EQ(calls[1].token, "tok-1");
        EXPECT_EQ(calls[1].timeout_s, 4);
    }
}

// pref "ask" leads to a POST to closing/ask and the page hook evaluated in main. Polls 2 to 4 give
// no choice: poll 4 is not indexing but already acked, so it keeps polling. Poll 5 chooses keep,
// which gives background.
TEST_F(CloseRoadTest, AskedUserWhoKeepsQuitsInTheBackground) {
    script_closing({tw::test::ok_json(closing("true", "\"ask\"")),
                    tw::test::ok_json(closing("true")),
                    tw::test::ok_json(closing("true", "", "{\"ack\":1}")),
                    tw::test::ok_json(closing("false", "", "{\"ack\":1}")),
                    tw::test::ok_json(closing("true", "", "{\"ack\":1,\"choice\":\"keep\"}"))});
    close_ask_thread(handle, io);
    EXPECT_EQ(posts(), (std::vector<std::string>{"/api/system/closing/ask",
                                                 "/api/system/quit?mode=background"}));
    EXPECT_EQ(backend->calls(),
              (std::vector<std::string>{
                  "eval main try{window.__twAskClose&&window.__twAskClose()}catch(e){}",
                  "destroy main", "exit 0"}));
    // 57 is the length of the hook text evaluated above.
    EXPECT_EQ(ASK_CLOSE_HOOK.size(), 57u);
    // Four poll passes after the first query, each sleeping 300 ms.
    EXPECT_EQ(clock.elapsed_ms(), 4 * 300);
}

// Checks how long the poll runs in virtual time. The unacked limit gives 14 passes of 300 ms (4200
// ms), and the acked 1800 s limit gives 6000 passes (1,800,000 ms). Both end with keep, so the
// server stays in the background. Losing indexing before any ack stops at the first pass, at 300
// ms.
TEST_F(CloseRoadTest, PollLimitsInVirtualTime) {
    struct Case {
        const char* label;
        std::string polled;
        std::int64_t elapsed_ms;  // when the poll ends
        std::string mode;
    };
    const Case cases[] = {
        // Each pass sleeps 300 ms: whole seconds exceed 3 at 4.2 s.
        {"never acknowledged", closing("true"), 4200, "background"},
        {"acknowledged, never answered", closing("true", "", "{\"ack\":1}"), 1800000, "background"},
        {"stops indexing before the acknowledgement", closing("false"), 300, "stop"},
    };
    for (const auto& c : cases) {
        tw::test::reset_flags();
        VirtualClock fresh_clock;
        // A fresh clock per case makes elapsed time start at 0.
        io.timing = &fresh_clock.timing();
        server.reset([&](const tw::test::HttpCall& call) -> std::optional<HttpReply> {
            if (call.method != "GET") return HttpReply{200, "{}"};
            // The first GET, when one call is recorded, is the opening query: it starts the ask.
            // Every later GET returns the case's body.
            return tw::test::ok_json(server.calls().size() == 1 ? closing("true") : c.polled);
        });
        close_ask_thread(handle, io);
        EXPECT_EQ(fresh_clock.elapsed_ms(), c.elapsed_ms) << c.label;
        EXPECT_EQ(posts().back(), "/api/system/quit?mode=" + c.mode) << c.label;
    }
}

// A server lost mid-poll gives no reply, and poll_pass turns that into "stop".
TEST_F(CloseRoadTest, PollThatLosesTheServerStops) {
    script_closing({tw::test::ok_json(closing("true")), std::nullopt});
    close_ask_thread(handle, io);
    EXPECT_EQ(posts().back(), "/api/system/quit?mode=stop");
}

// Cancel clears CLOSE_PENDING, leaves QUITTING false, and touches the backend only for the page
// hook. The next close at 505 is five seconds later, yet it counts as a new first request
// (FIRST_CLOSE_AT 505) and not as an ignored repeat.
TEST_F(CloseRoadTest, CancelLeavesEverythingRunningAndTheNextCloseAsksAgain) {
    script_closing({tw::test::ok_json(closing("true")),
                    tw::test::ok_json(closing("true", "", "{\"choice\":\"cancel\"}"))});
    clock.set_unix(500);
    on_close_requested(handle, io);
    EXPECT_FALSE(CLOSE_PENDING.load());
    EXPECT_FALSE(QUITTING.load());
    EXPECT_EQ(posts(), (std::vector<std::string>{"/api/system/closing/ask"}));
    EXPECT_EQ(backend->calls().size(), 1u);  // the page hook only

    script_closing({tw::test::ok_json(closing("false"))});
    // The script is rewound so the new first answer is served.
    next_answer = 0;
    clock.set_unix(505);
    on_close_requested(handle, io);
    EXPECT_EQ(threads_started, 2);
    EXPECT_EQ(FIRST_CLOSE_AT.load(), 505u);
    EXPECT_EQ(posts().back(), "/api/system/quit?mode=stop");
}

// With no windows the hook and the destroy are skipped, but polling still runs to the unacked
// limit, which keeps the server in the background.
TEST_F(CloseRoadTest, NoMainWindowStillPollsAndEndsInTheBackground) {
    backend->set_windows({});
    script_closing({tw::test::ok_json(closing("true"))});
    close_ask_thread(handle, io);
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"exit 0"}));
    EXPECT_EQ(posts().back(), "/api/system/quit?mode=background");
}

// A backend with no managed state quits at once: no HTTP, destroy main, exit 0.
TEST_F(CloseRoadTest, InternalFaultQuitsWithoutAMode) {
    auto stateless = std::make_shared<FakeBackend>();
    close_ask_thread(tw::fw::AppHandle(stateless), io);
    EXPECT_TRUE(server.calls().empty());
    EXPECT_TRUE(QUITTING.load());
    EXPECT_EQ(stateless->calls(), (std::vector<std::string>{"destroy main", "exit 0"}));
}

// When the exit can't be delivered, quit_app destroys every window, asks to exit, runs cleanup and
// ends the process itself with status 0. QuitMode::None sends no POST.
TEST_F(CloseRoadTest, QuitDestroysEveryWindowAndEndsItselfWhenTheExitIsUndeliverable) {
    backend->set_windows({"main", "second"});
    backend->exit_deliverable = false;
    quit_app(handle, QuitMode::None, io);
    EXPECT_TRUE(server.calls().empty());
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"destroy main", "destroy second",
                                                          "exit 0", "cleanup"}));
    EXPECT_EQ(ended_with, 0);

    // A second quit runs the whole sequence again, with its mode.
    backend->exit_deliverable = true;
    backend->clear_calls();
    ended_with.reset();
    // Not blocked by the earlier quit. Both windows are already gone, so only the exit is
    // recorded, and a delivered exit leaves ended_with unset.
    quit_app(handle, QuitMode::Stop, io);
    EXPECT_EQ(posts(), (std::vector<std::string>{"/api/system/quit?mode=stop"}));
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"exit 0"}));
    EXPECT_FALSE(ended_with.has_value());
}
