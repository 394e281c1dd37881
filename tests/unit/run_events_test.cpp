#include <gtest/gtest.h>

#include "shell/run_events.hpp"
#include "supervision_fakes.hpp"

using namespace tw::shell;
using tw::test::FakeBackend;
using tw::test::FakeServer;
using tw::test::VirtualClock;

TEST(FinalExitMode, BackgroundOnlyForAnIndexingServerWithoutStop) {
    struct Case {
        std::string body;
        QuitMode mode;
    };
    const Case cases[] = {
        {"{\"indexing\":true,\"pref\":\"ask\"}", QuitMode::Background},
        {"{\"indexing\":true,\"pref\":\"keep\"}", QuitMode::Background},
        {"{\"indexing\":true}", QuitMode::Background},
        {"{\"indexing\":true,\"pref\":7}", QuitMode::Background},
        {"{\"indexing\":true,\"pref\":\"Stop\"}", QuitMode::Background},
        {"{\"indexing\":true,\"pref\":\"stop\"}", QuitMode::Stop},
        {"{\"indexing\":false,\"pref\":\"keep\"}", QuitMode::Stop},
        {"{\"pref\":\"keep\"}", QuitMode::Stop},
        {"{\"indexing\":\"true\"}", QuitMode::Stop},
        {"not json", QuitMode::Stop},
    };
    for (const auto& c : cases)
        EXPECT_EQ(final_exit_mode(read_closing_answer(c.body)), c.mode) << c.body;
}

namespace {

struct RunEventTest : ::testing::Test {
    void SetUp() override {
        tw::test::reset_flags();
        backend->state().manage<SharedCell>(shared);
        io = CloseIo{
            &clock.timing(),
            [this](std::uint16_t, std::string_view method, std::string_view path,
                   std::string_view token, int timeout_s) {
                return server.request(method, path, token, timeout_s);
            },
            [] { return std::uint16_t{9100}; },
            [] { return std::string("tok-2"); },
            [this](std::uint32_t pid) { killed.push_back(pid); },
            [this](std::function<void()>) { ++threads_started; },
            [](int) { FAIL() << "the final exit never ends the process itself"; },
        };
    }
    void TearDown() override { tw::test::reset_flags(); }

    void final_exit() {
        tw::fw::RunEvent event{tw::fw::RunEventKind::Exit, std::nullopt, {}};
        on_run_event_with(handle, event, io);
    }

    VirtualClock clock;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    tw::fw::AppHandle handle{backend};
    SharedRef shared = make_shared_state(9100);
    FakeServer server;
    std::vector<std::uint32_t> killed;
    int threads_started = 0;
    CloseIo io{};
};

}  // namespace

TEST_F(RunEventTest, ExitRequestWithoutCodeTakesTheCloseRoad) {
    struct Case {
        std::optional<int> code;
        bool quitting;
        bool prevented;
    };
    const Case cases[] = {
        {0, false, false}, {1, false, false}, {std::nullopt, true, false},
        {std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        tw::test::reset_flags();
        threads_started = 0;
        QUITTING = c.quitting;
        bool prevented = false;
        tw::fw::RunEvent event{tw::fw::RunEventKind::ExitRequested, c.code,
                               [&] { prevented = true; }};
        on_run_event_with(handle, event, io);
        EXPECT_EQ(prevented, c.prevented);
        EXPECT_EQ(threads_started, c.prevented ? 1 : 0);
    }
    // A second request within 20 seconds is ignored.
    tw::fw::RunEvent again{tw::fw::RunEventKind::ExitRequested, std::nullopt, [] {}};
    on_run_event_with(handle, again, io);
    EXPECT_EQ(threads_started, 1);
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(RunEventTest, ReadyEventHasNoEffect) {
    tw::fw::RunEvent event{tw::fw::RunEventKind::Ready, std::nullopt, {}};
    on_run_event_with(handle, event, io);
    EXPECT_FALSE(QUITTING.load());
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(RunEventTest, FinalExitAfterAQuitSendsNothing) {
    QUITTING = true;
    final_exit();
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(RunEventTest, FinalExitTellsTheServerItsModeWithinTwoSeconds) {
    server.reset([](const tw::test::HttpCall& call) -> std::optional<tw::shell::HttpReply> {
        if (call.method == "GET") return tw::test::ok_json("{\"indexing\":true,\"pref\":\"ask\"}");
        return tw::shell::HttpReply{500, ""};
    });
    final_exit();
    EXPECT_TRUE(QUITTING.load());
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, "/api/system/closing");
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].path, "/api/system/quit?mode=background");
    for (const auto& call : calls) {
        EXPECT_EQ(call.timeout_s, 2);
        EXPECT_EQ(call.token, "tok-2");
    }
    EXPECT_TRUE(backend->calls().empty());
}

TEST_F(RunEventTest, FailedFinalQueryEndsTheLaunchedServerOnlyBeforeReady) {
    struct Case {
        std::optional<tw::shell::HttpReply> reply;
        bool ready;
        bool killed;
    };
    const Case cases[] = {
        {std::nullopt, false, true},
        {tw::shell::HttpReply{503, "{}"}, false, true},
        {std::nullopt, true, false},
        {tw::shell::HttpReply{404, ""}, true, false},
    };
    for (const auto& c : cases) {
        tw::test::reset_flags();
        CHILD_PID = 777;
        killed.clear();
        shared->lock()->ready = c.ready;
        server.reset([&](const tw::test::HttpCall&) { return c.reply; });
        final_exit();
        EXPECT_EQ(server.calls().size(), 1u);
        EXPECT_EQ(killed.size(), c.killed ? 1u : 0u);
        EXPECT_EQ(CHILD_PID.load(), c.killed ? 0u : 777u);
    }
}
