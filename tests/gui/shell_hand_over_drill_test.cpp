// Drills: every road out of the start page arrives at the server's page, or
// the start page comes back and says why, with a "Try again" that arrives.
// The window is never left on a blank or faded page while the server answers.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "gui/shell_harness.hpp"
#include "shell/sign_in.hpp"
#include "shell/watchdog.hpp"

namespace tw::test {
namespace {

std::function<void(ShellHome&)> stand_in(const std::string& mode) {
    return [mode](ShellHome&) { setenv("TW_STANDIN_MODE", mode.c_str(), 1); };
}

const std::string DEVICE_LOGIN = "/api/auth/device-login";

std::string error_card_text() {
    const Json shown = page_json(
        "const on = (id) => document.getElementById(id).classList.contains('on');"
        "return location.href === " + Json(START_PAGE).dump() +
        " && on('err') && on('again') ? document.getElementById('err').textContent : null;");
    return shown.is_string() ? shown.get<std::string>() : "";
}

// Waits for the start page's error card; its text, or "" when it never came.
std::string wait_error_card(std::chrono::seconds limit = 60s) {
    std::string text;
    wait_until([&] { return !(text = error_card_text()).empty(); }, limit);
    return text;
}

// A real click on the error card's "Try again", once the card has come to rest.
bool click_try_again() {
    return wait_page_settled(SHELL_TITLE) && click_element("document.getElementById('retry')");
}

// The page answers through the bridge: the start page gets its status, the
// server's page the access rules' refusal.
bool bridge_answers(bool on_start_page) {
    const Json outcome = invoke("status");
    if (on_start_page) return outcome.value("ok", false);
    return outcome == Json{{"ok", false}, {"error", "status not allowed by the access rules"}};
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// How the stand-in's held requests on the way in ended, in order.
std::vector<std::string> held_entry_outcomes(const ShellHome& home) {
    std::vector<std::string> outcomes;
    for (const auto& entry : read_journal(home))
        if (entry.value("event", "") == "entry held") outcomes.push_back(entry.value("outcome", ""));
    return outcomes;
}

// Waits until the hand-over has asked for the entry path, then reads the web
// processes: the start page's first, the spare's after it. Empty, with the
// reason reported, when the hand-over never got that far.
std::vector<pid_t> processes_once_entry_asked(const ShellHome& home, const shell::SharedRef& shared) {
    if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return {};
    if (!CHECK(wait_until([&] { return !journal_requests(home, "GET", DEVICE_LOGIN).empty(); }),
               "the hand-over never asked for the entry path"))
        return {};
    const auto processes = web_processes();
    if (!CHECK(processes.size() == 2, "web processes " + Json(processes).dump())) return {};
    return processes;
}

// The hand-over given up sooner than the shell's own bound, so that a drill
// need not wait half a minute.
constexpr std::chrono::seconds SHORT_HAND_OVER{10};

const shell::SetupSeams& short_hand_over_seams() {
    static const shell::SetupSeams seams = [] {
        shell::SetupSeams quick = shell::real_setup_seams();
        quick.hand_over_limit = SHORT_HAND_OVER;
        return quick;
    }();
    return seams;
}

TEST(ShellHandOverDrill, SpareWhoseProcessEndsWhileItsSwapIsPendingIsReplaced) {
    // The entry request hangs, so the spare's swap is pending when its process is killed.
    auto result = run_shell_scenario(stand_in("entry_hang"), [](const ShellHome& home, const shell::SharedRef& shared) {
        const auto before = processes_once_entry_asked(home, shared);
        if (before.empty()) return;
        kill(before.back(), SIGKILL);

        CHECK(wait_page(server_origin(home.port)), "no arrival after the spare ended: " + page_href());
        CHECK(journal_requests(home, "GET", DEVICE_LOGIN).size() >= 2,
              "entry requests " + Json(journal_requests(home, "GET", DEVICE_LOGIN)).dump());
        CHECK(!contains(web_processes(), before.back()), "the killed process still counts");
    });
    EXPECT_SCENARIO_PASSED(result);
}

TEST(ShellHandOverDrill, FailedHandOverShowsWhyAndTryAgainArrives) {
    struct Case {
        std::string mode;    // the stand-in's switch on the way in
        std::string reason;  // what the error card says of it; empty: WebKit's own words
        bool held;           // the request is held: the hand-over must stop its load
    };
    const Case cases[] = {
        {"entry_fails:drop", "", false},
        {"entry_fails:download", "the server sent a file to download instead of a page", false},
        {"entry_fails:500", "the server answered 500 Internal Server Error", false},
        {"entry_hang", "the server did not send the page within " + std::to_string(SHORT_HAND_OVER.count()) + " seconds",
         true},
    };
    auto result = run_shell_scenario({}, [&cases](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        if (!CHECK(wait_page(server_origin(home.port)), "no first hand-over: " + page_href())) return;
        for (const Case& c : cases) {
            const std::string drill = c.mode;
            const std::size_t held_before = held_entry_outcomes(home).size();
            if (!CHECK(stand_in_mode(home.port, "add=" + c.mode), drill + ": mode switch failed")) return;
            navigate_main(START_PAGE);

            const std::string card = wait_error_card();
            const std::string prefix = shell::page_failure_text("");
            const std::string lead = prefix.substr(0, prefix.size() - 1);
            CHECK(card.starts_with(lead) && card.size() > prefix.size() &&
                      (c.reason.empty() || card == shell::page_failure_text(c.reason)),
                  drill + ": error card " + Json(card).dump() + " on " + page_href());
            CHECK(shell::read_ready(shared), drill + ": the server was taken for down: " + shared_snapshot(shared).dump());
            if (c.held)
                CHECK(wait_until([&] { return held_entry_outcomes(home).size() > held_before; }) &&
                          held_entry_outcomes(home).back() == "client left",
                      drill + ": the held request " + Json(held_entry_outcomes(home)).dump());

            const std::string name = c.mode.substr(0, c.mode.find(':'));
            if (!CHECK(stand_in_mode(home.port, "remove=" + name), drill + ": mode switch back failed")) return;
            if (!CHECK(click_try_again(), drill + ": no Try again to click")) return;
            CHECK(wait_page(server_origin(home.port)), drill + ": no arrival after Try again: " + page_href());
        }
        CHECK(shell_log_lines(home).empty(), "shell log lines: " + Json(shell_log_lines(home)).dump());
    }, 300s, short_hand_over_seams());
    EXPECT_SCENARIO_PASSED(result);
}

// Stops a web process while the guard lives: its page cannot run, as on a
// machine too busy to let it.
struct HeldProcess {
    pid_t pid;
    explicit HeldProcess(pid_t held) : pid(held) { kill(pid, SIGSTOP); }
    ~HeldProcess() { kill(pid, SIGCONT); }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
};

TEST(ShellHandOverDrill, RecoveryWayBackWinsOverAHandOverUnderWay) {
    // The first way in is answered late, and the start page's process is held
    // while the recovery sends the window back: with nothing else in its way,
    // that late answer would commit over the way back.
    auto result = run_shell_scenario(stand_in("entry_delay:15"), [](const ShellHome& home, const shell::SharedRef& shared) {
        const auto processes = processes_once_entry_asked(home, shared);
        if (processes.empty()) return;

        // The server answers the recovery's checks once the drill lets it.
        std::atomic<bool> server_back{false};
        shell::SupervisionIo io = shell::real_supervision_io();
        io.health_ok = [&server_back](std::uint16_t port) {
            wait_until([&] { return server_back.load(); });
            return shell::health_ok(port);
        };
        std::thread recovery;
        {
            const HeldProcess start_page(processes.front());
            recovery = std::thread([&] {
                try {
                    shell::recover_server(shared, home.port, "watchdog", io);
                } catch (const std::exception& e) {
                    report(std::string("FAIL the recovery failed: ") + e.what());
                }
            });
            CHECK(wait_until([&] { return !held_entry_outcomes(home).empty(); }) &&
                      held_entry_outcomes(home) == std::vector<std::string>{"client left"},
                  "the hand-over went on past the way back: " + Json(held_entry_outcomes(home)).dump());
        }
        CHECK(wait_page(START_PAGE) && wait_until([] {
                  return page_json("return document.getElementById('stopped').classList.contains('on')") == Json(true);
              }),
              "the start page does not show the recovery: " + page_href());
        server_back = true;
        recovery.join();
        CHECK(wait_page(server_origin(home.port)), "no arrival after the recovery: " + page_href());
    });
    EXPECT_SCENARIO_PASSED(result);
}

TEST(ShellHandOverDrill, TokenTooLongForAnEntryPathEntersAtTheRoot) {
    const std::string token(105 * 1024, 'k');
    auto result = run_shell_scenario(
        [&token](ShellHome& home) {
            std::filesystem::create_directories(home.support + "/appdata");
            std::ofstream(home.support + "/appdata/device_token.txt") << token << "\n";
        },
        [&token](const ShellHome& home, const shell::SharedRef& shared) {
            if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
            CHECK(shared_snapshot(shared).value("open_url", "") == "/", "open_url is not /");
            CHECK(wait_page(server_origin(home.port)), "no arrival at /: " + page_href());
            CHECK(journal_requests(home, "GET", DEVICE_LOGIN).empty(), "a device login was tried");
            std::string line = shell::token_too_long_line(token.size());
            line.pop_back();  // the line feed
            const std::vector<std::string> expected{line};
            CHECK(shell_log_lines(home) == expected, "shell log lines: " + Json(shell_log_lines(home)).dump());
            CHECK(read_file(home.log_path).find(token.substr(0, 64)) == std::string::npos,
                  "the token is in the log");
        });
    EXPECT_SCENARIO_PASSED(result);
}

// Kills the web process that shows the page and waits for the page to be
// loaded again by a fresh one, in the history entry it had; `shown` is that process.
void shown_page_comes_back(pid_t shown, const std::string& page, bool on_start_page, const std::string& drill) {
    kill(shown, SIGKILL);
    if (!CHECK(wait_web_process_ended(shown), drill + ": the web process did not end")) return;
    CHECK(wait_page(page), drill + ": the page did not come back: " + page_href());
    CHECK(bridge_answers(on_start_page), drill + ": the bridge does not answer");
    const bool back = on_main([] { return webkit_web_view_can_go_back(main_view()) != FALSE; });
    CHECK(page_json("return history.length") == Json(1) && !back,
          drill + ": history " + page_json("return history.length").dump() + ", back " + (back ? "on" : "off"));
    const auto now = web_processes();
    CHECK(!now.empty() && !contains(now, shown), drill + ": web processes " + Json(now).dump());
}

TEST(ShellHandOverDrill, ShownPageWhoseProcessEndsIsLoadedAgain) {
    // A pending setup keeps the window on the start page until "go".
    auto result = run_shell_scenario(stand_in("setup_pending"), [](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        if (!CHECK(wait_page(START_PAGE), "no start page: " + page_href())) return;
        // The start page's process came first, the idle spare's after it.
        if (!CHECK(wait_until([] { return web_processes().size() == 2; }), "no spare")) return;
        shown_page_comes_back(web_processes().front(), START_PAGE, true, "start page");
        CHECK(wait_until([] {
                  return page_json("return document.getElementById('first').classList.contains('on')") == Json(true);
              }),
              "the start page does not show the setup code again");

        stand_in_mode(home.port, "remove=setup_pending");
        if (!CHECK(wait_page_settled(SHELL_TITLE) && click_element("document.getElementById('go')"), "no go button"))
            return;
        const std::string page = server_origin(home.port);
        if (!CHECK(wait_page(page), "no hand-over: " + page_href())) return;
        // The start page's view goes with its process once the server's page shows.
        if (!CHECK(wait_until([] { return web_processes().size() == 1; }), "web processes " + Json(web_processes()).dump()))
            return;
        shown_page_comes_back(web_processes().front(), page, false, "server page");
    });
    EXPECT_SCENARIO_PASSED(result);
}

TEST(ShellHandOverDrill, ShownPageThatKeepsEndingShowsWhyAndTryAgainArrives) {
    auto result = run_shell_scenario({}, [](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        const std::string page = server_origin(home.port);
        if (!CHECK(wait_page(page), "no hand-over: " + page_href())) return;
        for (int end = 1; end <= 2; ++end) {
            if (!CHECK(wait_until([] { return web_processes().size() == 1; }), "web processes " + Json(web_processes()).dump()))
                return;
            shown_page_comes_back(web_processes().front(), page, false, "end " + std::to_string(end));
        }
        const pid_t third = web_processes().front();
        kill(third, SIGKILL);

        const std::string card = wait_error_card();
        CHECK(card == shell::page_failure_text("its web process ended 3 times within a minute"),
              "error card " + Json(card).dump() + " on " + page_href());
        if (!CHECK(click_try_again(), "no Try again to click")) return;
        CHECK(wait_page(page), "no arrival after Try again: " + page_href());
    });
    EXPECT_SCENARIO_PASSED(result);
}

TEST(ShellHandOverDrill, StartPageThatKeepsEndingIsLoadedAgainAfterAPause) {
    // A pending setup keeps the window on the start page.
    auto result = run_shell_scenario(stand_in("setup_pending"), [](const ShellHome&, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        if (!CHECK(wait_page(START_PAGE), "no start page: " + page_href())) return;
        // The start page's process came first, the idle spare's after it; the
        // spare lives on, so each later start page runs in the other process.
        if (!CHECK(wait_until([] { return web_processes().size() == 2; }), "no spare")) return;
        const pid_t spare = web_processes().back();
        pid_t shown = web_processes().front();
        // The third end within a minute is past the limit: no other page could
        // show why, so the start page still comes back, after a pause.
        for (int end = 1; end <= 3; ++end) {
            const std::string drill = "end " + std::to_string(end);
            shown_page_comes_back(shown, START_PAGE, true, drill);
            const auto now = web_processes();
            if (!CHECK(now.size() == 2 && now.front() == spare, drill + ": web processes " + Json(now).dump()))
                return;
            shown = now.back();
        }
    });
    EXPECT_SCENARIO_PASSED(result);
}

}  // namespace
}  // namespace tw::test
