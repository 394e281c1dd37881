// Drills: a server that answers garbage or trickles its answers counts as not
// answering, the window stays responsive while a health check waits on it, and
// a page load alone notices a server that died.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <regex>

#include "gui/shell_harness.hpp"
#include "shell/threads.hpp"
#include "shell/watchdog.hpp"

namespace tw::test {
namespace {

void check_one_recovery_line(const ShellHome& home, const std::string& reasons, const std::string& drill) {
    const auto lines = shell_log_lines(home);
    const std::regex expected(R"(\[shell\] the server stopped answering \(()" + reasons + R"()\); recovery 1)");
    CHECK(lines.size() == 1 && std::regex_match(lines.front(), expected),
          drill + ": shell log lines " + Json(lines).dump());
}

TEST(ShellFaultDrill, GarbageAnswersAreNoAnswer) {
    auto result = run_shell_scenario({}, [](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        CHECK(wait_page(server_origin(home.port)), "no hand-over: " + page_href());
        const pid_t garbled = static_cast<pid_t>(shell::CHILD_PID.load());
        if (!CHECK(stand_in_mode(home.port, "add=garbage"), "mode switch failed")) return;

        CHECK(wait_until([] { return page_uri(SHELL_TITLE) == START_PAGE; }),
              "the window did not go back to the start page: " + page_uri(SHELL_TITLE));
        check_on_a_working_server(home, shared, "garbage");
        // It answered the request to leave with garbage too, so it was ended by force.
        CHECK(process_gone(garbled), "the garbling copy still runs");
        check_one_recovery_line(home, "watchdog|page load", "garbage");
    });
    EXPECT_SCENARIO_PASSED(result);
}

// One `status` call from the start page: when it left and when its answer
// came, in seconds of the wall clock (the stand-in's journal uses the same).
std::optional<std::pair<double, double>> status_round_trip() {
    const Json span = page_json(
        "const sent = Date.now(); await window.__BRIDGE__.invoke('status', {});"
        "return [sent / 1000, Date.now() / 1000];");
    if (!span.is_array() || span.size() != 2) return std::nullopt;
    return std::pair{span[0].get<double>(), span[1].get<double>()};
}

// Calls `status` from the start page until one is answered while a health
// check of the trickling server `pid` waits on it. A trickled answer takes
// longer than the shell's 6 s bound, so a check that reached the server at T
// is still waiting at T + 3 s whatever the load; a window stalled by the check
// could answer nothing in that span.
bool status_answered_during_a_check(const ShellHome& home, int pid, Json& seen) {
    return wait_until(
        [&] {
            const auto span = status_round_trip();
            if (!span) return false;
            seen.push_back({span->first, span->second});
            for (const auto& check : journal_requests(home, "GET", "/api/health")) {
                const double at = check.value("time", 0.0);
                if (check.value("pid", 0) == pid && at <= span->first && span->second <= at + 3.0)
                    return true;
            }
            return false;
        });
}

TEST(ShellFaultDrill, TricklingServerNeverStallsTheWindow) {
    auto result = run_shell_scenario({}, [](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        CHECK(wait_page(server_origin(home.port)), "no hand-over: " + page_href());
        const int trickling = static_cast<int>(shell::CHILD_PID.load());
        if (!CHECK(stand_in_mode(home.port, "add=trickle"), "mode switch failed")) return;

        // A finished load of a local page starts a health check, which the trickle holds up.
        const std::size_t checks_before = journal_requests(home, "GET", "/api/health").size();
        navigate_main(server_origin(home.port) + "__test/state");
        CHECK(wait_until([&] { return journal_requests(home, "GET", "/api/health").size() > checks_before; }),
              "no health check after the page load");

        if (!CHECK(wait_page(START_PAGE), "no recovery to the start page: " + page_href())) return;
        // The recovery now checks the trickling server again and again.
        Json round_trips = Json::array();
        CHECK(status_answered_during_a_check(home, trickling, round_trips),
              "no status answer while a health check waited; round trips " + round_trips.dump() +
                  ", checks " + Json(journal_requests(home, "GET", "/api/health")).dump());
        CHECK(!shell::read_ready(shared), "ready while the server trickles");

        CHECK(stand_in_mode(home.port, "remove=trickle"), "mode switch back failed");
        check_on_a_working_server(home, shared, "trickle");
        check_one_recovery_line(home, "page load", "trickle");
    });
    EXPECT_SCENARIO_PASSED(result);
}

// The watchdog thread with every wait stretched thirtyfold: a watch cycle takes
// a minute, so its third failed check comes two minutes after an outage at the
// earliest, long after this drill has ended.
const shell::SetupSeams& slow_watch_seams() {
    static const shell::Timing timing = [] {
        shell::Timing stretched = shell::real_timing();
        stretched.sleep = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span * 30); };
        return stretched;
    }();
    static const shell::SupervisionIo io = [] {
        shell::SupervisionIo slow = shell::real_supervision_io();
        slow.timing = &timing;
        return slow;
    }();
    static const shell::SetupSeams seams = [] {
        shell::SetupSeams slow = shell::real_setup_seams();
        slow.start_watchdog = [](shell::SharedRef for_startup, shell::SharedRef for_watch, std::uint16_t port) {
            shell::spawn_detached([for_startup = std::move(for_startup), for_watch = std::move(for_watch),
                                   port]() mutable {
                shell::run_watchdog(std::move(for_startup), std::move(for_watch), port, io);
            });
        };
        return slow;
    }();
    return seams;
}

TEST(ShellFaultDrill, PageLoadAloneRecoversADeadServer) {
    auto result = run_shell_scenario({}, [](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        const std::string page = server_origin(home.port);
        if (!CHECK(wait_page(page, 20s), "no hand-over: " + page_href())) return;
        const pid_t server = static_cast<pid_t>(shell::CHILD_PID.load());
        kill(server, SIGKILL);
        if (!CHECK(wait_until([&] { return process_gone(server); }, 10s), "the server did not die")) return;
        navigate_main(page);

        CHECK(wait_page(START_PAGE, 30s), "the window did not go back to the start page: " + page_href());
        check_on_a_working_server(home, shared, "page load");
        check_one_recovery_line(home, "page load", "page load");
        CHECK(shared_snapshot(shared).value("restarts", 0) == 1, "restarts: " + shared_snapshot(shared).dump());
    }, 85s, slow_watch_seams());
    EXPECT_SCENARIO_PASSED(result);
}

}  // namespace
}  // namespace tw::test
