// Drills on the page commands: a burst of restarts runs one start-up, and a
// hostile page on another loopback port is refused everything it is not granted.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/access_rules.hpp"
#include "framework/catalogue.hpp"
#include "gui/loopback_http.hpp"
#include "gui/shell_harness.hpp"

namespace tw::test {
namespace {

void restart_burst(const ShellHome& home, const shell::SharedRef& shared) {
    const std::size_t foreground_before = journal_requests(home, "POST", "/api/system/foreground").size();
    const Json answers = page_json(
        "const calls = [];"
        "for (let i = 0; i < 50; i++) calls.push(window.__BRIDGE__.invoke('restart', {}));"
        "return await Promise.all(calls);");
    CHECK(answers == Json(std::vector<Json>(50, nullptr)), "restart answers: " + answers.dump());
    // Every call was handled before its answer, and a start-up sequence sends
    // its foreground notice before it reports ready: once ready with no restart
    // under way, every sequence the burst started has left its notice.
    CHECK(wait_until([&] { return shell::read_ready(shared) && !shell::RESTART_IN_PROGRESS.load(); }),
          "the restart never ended: " + shared_snapshot(shared).dump());
    const std::size_t sequences =
        journal_requests(home, "POST", "/api/system/foreground").size() - foreground_before;
    CHECK(sequences == 1, "start-up sequences after 50 restarts: " + std::to_string(sequences));
}

// Every page command, and every framework operation the server pages' rules do not grant.
std::vector<std::string> ungranted_calls() {
    std::vector<std::string> names = {"status", "restart", "show_log"};
    const auto sets = config::access_rule_sets();
    const auto& remote = sets.at(1).permissions;
    for (const auto key : fw::all_operations())
        if (std::find(remote.begin(), remote.end(), fw::allow_permission(key)) == remote.end())
            names.emplace_back(key);
    return names;
}

void hostile_page(const ShellHome& home, const shell::SharedRef& shared) {
    LoopbackHttp hostile(
        std::map<std::string, std::string>{{"/", "<!doctype html><title>hostile</title><p>hostile</p>"}});
    const Json before = shared_snapshot(shared);
    const std::size_t lines_before = read_journal(home).size();
    navigate_main(hostile.url("/"));
    if (!CHECK(wait_page(hostile.url("/")), "the hostile page never loaded: " + page_href())) return;

    const auto names = ungranted_calls();
    const Json outcomes = page_json(
        "const names = " + Json(names).dump() + "; const out = {};"
        "for (const name of names) {"
        "  try { await window.__BRIDGE__.invoke(name, {label: 'main', title: 'owned', value: true,"
        "        text: 'owned', url: 'https://evil.example/', path: '/etc/passwd', paths: ['/']});"
        "    out[name] = 'ran'; }"
        "  catch (e) { out[name] = String(e && e.message); } }"
        "return out;");
    for (const auto& name : names)
        CHECK(outcomes.value(name, "") == name + " not allowed by the access rules",
              "hostile " + name + ": " + outcomes.value(name, outcomes.dump()));

    // Nothing ran: the shell's state, the server and the window are as they were.
    CHECK(shared_snapshot(shared) == before && !shell::RESTART_IN_PROGRESS.load(),
          "the shell's state changed: " + shared_snapshot(shared).dump());
    // The watchdog's health checks go on meanwhile; nothing else may reach the server.
    const auto journal = read_journal(home);
    for (std::size_t i = lines_before; i < journal.size(); ++i)
        CHECK(journal[i].value("method", "") == "GET" && journal[i].value("path", "") == "/api/health",
              "the hostile page reached the server: " + journal[i].dump());
    CHECK(on_main([] { return window_titled(SHELL_TITLE) != nullptr; }), "the window's title changed");
    CHECK(page_href() == hostile.url("/") + " complete", "the hostile page moved: " + page_href());
}

TEST(ShellCommandDrill, RestartBurstAndHostilePage) {
    // A pending first-run setup keeps the start page in the window after ready.
    auto prepare = [](ShellHome&) { setenv("TW_STANDIN_MODE", "setup_pending", 1); };
    auto result = run_shell_scenario(prepare, [](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        CHECK(wait_page(START_PAGE), "the start page is gone: " + page_href());
        restart_burst(home, shared);
        CHECK(wait_page(START_PAGE), "the start page is gone after the restart: " + page_href());
        hostile_page(home, shared);
    });
    EXPECT_SCENARIO_PASSED(result);
}

}  // namespace
}  // namespace tw::test
