// Drills on the page commands: a burst of restarts runs one start-up, a
// hostile page on another loopback port is refused everything it is not
// granted, and so is every caller that is neither the start page nor the
// server's own page; none of them opens a window.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/access_rules.hpp"
#include "framework/catalogue.hpp"
#include "framework/page_scripts.hpp"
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

// Requests the server saw since `mark`, other than health checks.
std::vector<std::string> requests_besides_health(const ShellHome& home, std::size_t mark) {
    std::vector<std::string> found;
    const auto entries = read_journal(home);
    for (std::size_t i = mark; i < entries.size(); ++i) {
        const std::string method = entries[i].value("method", ""), path = entries[i].value("path", "");
        if (!method.empty() && !(method == "GET" && path == "/api/health")) found.push_back(method + " " + path);
        if (entries[i].value("event", "") == "start") found.push_back("a server launch");
    }
    return found;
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
    CHECK(requests_besides_health(home, lines_before).empty(),
          "the hostile page reached the server: " + Json(requests_besides_health(home, lines_before)).dump());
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

// ---- callers that have no grant -------------------------------------------------

const std::string NOTHING_TO_CALL = "nothing to call";

// Opens a document of the caller's kind in the main window; its address.
using OpenCaller = std::function<std::string(const ShellHome&)>;

// The server's root page, once its script has told the server it is in place.
std::string open_server_page(const ShellHome& home) {
    const std::size_t loaded_before = journal_requests(home, "POST", "/__test/loaded").size();
    navigate_main(server_origin(home.port));
    CHECK(wait_page(server_origin(home.port), 20s), "the server page never loaded: " + page_href());
    CHECK(wait_until([&] { return journal_requests(home, "POST", "/__test/loaded").size() > loaded_before; }, 10s),
          "the server page never said it was in place");
    return server_origin(home.port);
}

std::string open_start_page(const ShellHome&) {
    navigate_main(START_PAGE);
    CHECK(wait_page(START_PAGE, 20s), "the start page never loaded: " + page_href());
    return START_PAGE;
}

OpenCaller open_address(const std::string& url) {
    return [url](const ShellHome&) {
        navigate_main(url);
        CHECK(wait_page(url, 20s), "never loaded " + url + ": " + page_href());
        return url;
    };
}

// A blob document made by a page of the given origin; the window is sent
// there (an own-origin page may not go to its blob itself).
OpenCaller open_blob_of(OpenCaller maker) {
    return [maker](const ShellHome& home) {
        maker(home);
        const Json url = page_json(
            "return URL.createObjectURL(new Blob(['<!doctype html><title>blob</title><p>blob caller'],"
            " {type: 'text/html'}));");
        if (!CHECK(url.is_string(), "no blob address: " + url.dump())) return std::string();
        return open_address(url.get<std::string>())(home);
    };
}

// What a caller without grants tries through the page bridge: every page
// command and two framework operations with effects outside the page.
const std::string TRY_THE_BRIDGE =
    "const bridge = window.__BRIDGE__;"
    "if (!bridge) return " + Json(NOTHING_TO_CALL).dump() + ";"
    "const tries = [['status', {}], ['restart', {}], ['show_log', {}],"
    "  ['opener:open_url', {url: 'https://example.org/opened'}], ['window:close', {label: 'main'}]];"
    "const out = [];"
    "for (const [name, args] of tries) {"
    "  try { await bridge.invoke(name, args); out.push(name + ' ran'); }"
    "  catch (e) { out.push(String(e && e.message)); } }"
    "return out;";

const Json REFUSED_ALL = {"status not allowed by the access rules",
                          "restart not allowed by the access rules",
                          "show_log not allowed by the access rules",
                          "opener:open_url not allowed by the access rules",
                          "window:close not allowed by the access rules"};

// Posts a restart straight to the native handler, claiming the start page's address.
const std::string POST_TO_THE_HANDLER =
    "const handlers = window.webkit && window.webkit.messageHandlers;"
    "const handler = handlers && handlers[" + Json(fw::BRIDGE_HANDLER).dump() + "];"
    "if (!handler) return " + Json(NOTHING_TO_CALL).dump() + ";"
    "try { return 'answered ' + await handler.postMessage(JSON.stringify("
    "  {id: 1, name: 'restart', args: {}, href: " + Json(START_PAGE).dump() + "})); }"
    "catch (e) { return 'refused: ' + String(e && e.message); }";

const std::string OPEN_WINDOWS =
    "const target = location.origin + '/page2';"
    "return [window.open(target), window.open(target, 'named'), window.open(target, '_blank', 'popup'),"
    "  window.open('about:blank')].map((w) => (w === null ? 'no window' : 'a window'));";

// Shown windows of this process: the main window must stay the only one.
int shown_windows() {
    return on_main([] {
        GList* windows = gtk_window_list_toplevels();
        int shown = 0;
        for (GList* it = windows; it; it = it->next)
            if (gtk_widget_get_visible(GTK_WIDGET(it->data)) &&
                gtk_window_get_window_type(GTK_WINDOW(it->data)) == GTK_WINDOW_TOPLEVEL)
                ++shown;
        g_list_free(windows);
        return shown;
    });
}

void caller_changes_nothing(const ShellHome& home, const shell::SharedRef& shared, const char* name,
                            const OpenCaller& open, const std::string& attempt, const Json& expected) {
    const std::string caller = open(home);
    const Json before = shared_snapshot(shared);
    const std::uint32_t recoveries = shell::RECOVERY_COUNT.load();
    const std::size_t mark = read_journal(home).size();

    const Json outcome = page_json(attempt);
    const std::string what = std::string(name) + " at " + caller + ": ";
    CHECK(outcome == expected, what + outcome.dump());
    // A close request travels through the main loop: let it arrive before looking.
    on_main([] {});
    CHECK(shared_snapshot(shared) == before && !shell::RESTART_IN_PROGRESS.load() &&
              shell::RECOVERY_COUNT.load() == recoveries,
          what + "the shell's state changed: " + shared_snapshot(shared).dump());
    CHECK(!shell::CLOSE_PENDING.load() && !shell::QUITTING.load(), what + "a close began");
    CHECK(requests_besides_health(home, mark).empty(),
          what + "the server was asked " + Json(requests_besides_health(home, mark)).dump());
    CHECK(shown_windows() == 1 && shell::APP_HANDLE.get()->backend().webview_window_labels() ==
                                      std::vector<std::string>{"main"},
          what + "windows shown: " + std::to_string(shown_windows()));
    CHECK(page_href() == caller + " complete", what + "the caller moved: " + page_href());
}

TEST(ShellCommandDrill, CallersWithoutAGrantChangeNothing) {
    // A pending first-run setup keeps the start page in the window after ready.
    auto prepare = [](ShellHome&) { setenv("TW_STANDIN_MODE", "setup_pending", 1); };
    auto result = run_shell_scenario(prepare, [](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        CHECK(wait_page(START_PAGE, 20s), "the start page is gone: " + page_href());
        struct Caller {
            const char* name;
            OpenCaller open;
            std::string attempt;
            Json expected;
        };
        const Caller callers[] = {
            {"the page's own world, straight to native", open_server_page, POST_TO_THE_HANDLER,
             NOTHING_TO_CALL},
            {"about:blank", open_address("about:blank"), TRY_THE_BRIDGE, REFUSED_ALL},
            {"a data document", open_address("data:text/html,data-caller"),
             TRY_THE_BRIDGE, REFUSED_ALL},
            {"a blob of the server's origin", open_blob_of(open_server_page), TRY_THE_BRIDGE, REFUSED_ALL},
            {"a blob of the application's origin", open_blob_of(open_start_page), TRY_THE_BRIDGE,
             REFUSED_ALL},
            {"window.open on the server page", open_server_page, OPEN_WINDOWS,
             Json(std::vector<std::string>(4, "no window"))},
        };
        for (const auto& c : callers) caller_changes_nothing(home, shared, c.name, c.open, c.attempt, c.expected);
    }, 120s);
    EXPECT_SCENARIO_PASSED(result);
}

}  // namespace
}  // namespace tw::test
