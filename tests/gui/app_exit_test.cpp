// How the application's run ends: exit requests, signals, setup failures.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "gui/app_harness.hpp"

namespace tw::test {
namespace {

using fw::AppHandle;
using fw::RunEvent;
using fw::RunEventKind;
using fw::SetupContext;

std::string describe(const RunEvent& event) {
    switch (event.kind) {
        case RunEventKind::Ready: return "ready";
        case RunEventKind::Exit: return "exit";
        case RunEventKind::ExitRequested:
            return "exit-requested " +
                   (event.exit_code ? std::to_string(*event.exit_code) : std::string("none"));
    }
    return "?";
}

// A static object whose destructor would report: it must never run.
struct ReportsOnDestruction {
    ~ReportsOnDestruction() { report("static destructor ran"); }
};

// Runs the app with one window; every run event is reported, then handed to `on_event`.
void run_app(const std::function<void(const AppHandle&, RunEvent&)>& on_event,
             const std::function<void(const AppHandle&)>& scenario = {}) {
    static ReportsOnDestruction guard;
    fw::AppBuilder builder;
    builder.setup([=](SetupContext& app) -> std::optional<std::string> {
        auto built = app.build_window(test_window());
        if (auto* error = std::get_if<std::string>(&built)) return *error;
        if (scenario) start_scenario([handle = app.handle(), scenario] { scenario(handle); });
        return std::nullopt;
    });
    auto app = builder.build(test_context());
    std::get<fw::App>(app).run([=](const AppHandle& handle, RunEvent& event) {
        report(describe(event));
        on_event(handle, event);
    });
}

TEST(AppExit, RequestWithCodeIsDeliveredThenTheLoopEndsWithStatusZero) {
    auto result = run_in_child([] {
        int requests = 0;
        run_app([&](const AppHandle& app, RunEvent& event) {
            if (event.kind == RunEventKind::Ready) app.backend().request_exit(7);
            // The first request is prevented: the loop must go on to the second.
            if (event.kind == RunEventKind::ExitRequested && ++requests == 1) {
                event.prevent_exit();
                app.backend().request_exit(5);
            }
            if (event.kind == RunEventKind::Exit) {
                report(std::string("late request ") +
                       (app.backend().request_exit(1) ? "accepted" : "refused"));
                // A detached thread still running does not hold the end up.
                std::thread([] { std::this_thread::sleep_for(1h); }).detach();
            }
        });
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_EQ(result.lines,
              (std::vector<std::string>{"ready", "exit-requested 7", "exit-requested 5", "exit",
                                        "late request refused"}));
}

TEST(AppExit, SignalsAskOrEnd) {
    struct Case {
        int signal;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // SIGINT asks like Ctrl+Q; the handler prevents it and quits with its own code.
        {SIGINT, {"ready", "exit-requested none", "exit-requested 0", "exit"}},
        {SIGTERM, {"ready", "exit"}},
        {SIGHUP, {"ready", "exit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        auto result = run_in_child(
            [] {
                run_app([](const AppHandle& app, RunEvent& event) {
                    if (event.kind == RunEventKind::ExitRequested && !event.exit_code) {
                        event.prevent_exit();
                        app.backend().request_exit(0);
                    }
                });
            },
            [&](pid_t pid, const std::string& line) {
                if (line == "ready") kill(pid, c.signal);
            });
        EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
        EXPECT_EQ(result.lines, c.lines);
    }
}

TEST(AppExit, LoopOutlivesItsLastWindow) {
    auto result = run_in_child([] {
        run_app([](const AppHandle&, RunEvent&) {},
                [](const AppHandle& app) {
                    app.backend().destroy_window("main");
                    wait_until([&] { return !app.backend().has_webview_window("main"); });
                    report("windows left " +
                           std::to_string(app.backend().webview_window_labels().size()));
                    // What the window's end set going on the loop runs before a
                    // call queued after it: the loop that answers has outlived it.
                    on_main([] {});
                    report("still running");
                    // Window work for a window that is gone does nothing.
                    app.backend().eval("main", "1");
                    app.backend().navigate("main", "twapp://shell/index.html");
                    app.backend().request_exit(0);
                });
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_EQ(result.lines, (std::vector<std::string>{"ready", "windows left 0", "still running",
                                                      "exit-requested 0", "exit"}));
}

TEST(AppExit, SetupErrorStopsTheProgramWith101BeforeReady) {
    auto result = run_in_child([] {
        fw::AppBuilder builder;
        builder.setup([](SetupContext&) -> std::optional<std::string> { return "boom"; });
        auto app = builder.build(test_context());
        std::get<fw::App>(app).run([](const AppHandle&, RunEvent& event) {
            report(describe(event));
        });
    });
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_NE(result.stderr_text.find("Failed to setup app: boom\n"), std::string::npos)
        << result.stderr_text;
}

TEST(AppExit, BuildFailsWithoutADisplay) {
    auto result = run_in_child([] {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        auto app = fw::AppBuilder().build(test_context());
        if (auto* error = std::get_if<std::string>(&app)) report("error: " + *error);
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_EQ(result.lines, (std::vector<std::string>{"error: cannot open display"}));
}

}  // namespace
}  // namespace tw::test
