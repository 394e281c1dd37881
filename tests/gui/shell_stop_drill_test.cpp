// Drill: the server is stopped (SIGSTOP): it holds the port and answers
// nothing. The shell recovers, evicts the stopped copy and launches anew.
#include <gtest/gtest.h>

#include <regex>

#include "gui/shell_harness.hpp"

namespace tw::test {
namespace {

TEST(ShellStopDrill, StoppedServerIsEvictedAndReplaced) {
    auto result = run_shell_scenario({}, [](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        CHECK(wait_page(server_origin(home.port)), "no hand-over: " + page_href());
        const pid_t stopped = static_cast<pid_t>(shell::CHILD_PID.load());
        kill(stopped, SIGSTOP);

        CHECK(wait_until([] { return page_uri(SHELL_TITLE) == START_PAGE; }),
              "the window did not go back to the start page: " + page_uri(SHELL_TITLE));
        check_on_a_working_server(home, shared, "stopped server");
        CHECK(process_gone(stopped), "the stopped copy was not evicted");
        CHECK(static_cast<pid_t>(shell::CHILD_PID.load()) != stopped, "no relaunch");
        const auto lines = shell_log_lines(home);
        CHECK(lines.size() == 1 &&
                  std::regex_match(lines.front(), std::regex(R"(\[shell\] the server stopped answering \((watchdog|page load)\); recovery 1)")),
              "shell log lines: " + Json(lines).dump());
    });
    EXPECT_SCENARIO_PASSED(result);
}

}  // namespace
}  // namespace tw::test
