// The real shell in a real window with the stand-in workspace: the status
// reply on the start page, what the server's page may and may not call, the
// link-click script on the server's page, with the desktop's handler for web
// addresses launched and failing to launch, its absence from embedded frames,
// and a recovery after the server is killed.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "gui/shell_harness.hpp"

namespace tw::test {
namespace {

const std::vector<std::string> STATUS_KEYS = {"ready",   "first_run", "setup_code", "code_path",
                                              "hw_line", "port",      "error",      "phase",
                                              "open_url", "stopped",  "restarts",   "log_path"};

void check_status_shape(const Json& outcome, const std::string& where) {
    if (!CHECK(outcome.value("ok", false), where + ": status failed: " + outcome.dump())) return;
    const Json& value = outcome["value"];
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    CHECK(keys == STATUS_KEYS, where + ": status keys " + value.dump());
    CHECK(value["port"].is_number_unsigned() && value["restarts"].is_number_unsigned(),
          where + ": numbers are not JSON numbers: " + value.dump());
}

// What one click did: whether the page's own listeners saw it, whether the
// default action was left alone, and where the page is afterwards. A
// recorder added last keeps the page in place by cancelling the default.
Json click(const std::string& id) {
    return page_json(
        "const link = document.getElementById(" + Json(id).dump() + ");"
        "window.__seen = null;"
        "const recorder = (e) => { window.__seen = {prevented: e.defaultPrevented}; e.preventDefault(); };"
        "window.addEventListener('click', recorder);"
        "const before = window.__pageClicks.length;"
        "(link.querySelector('span') || link).click();"
        "window.removeEventListener('click', recorder);"
        "await new Promise((r) => setTimeout(r, 50));"
        "return {page_saw: window.__pageClicks.slice(before), seen: window.__seen, href: location.href};");
}

std::vector<std::string> opened_via_server(const ShellHome& home) {
    std::vector<std::string> urls;
    for (const auto& entry : journal_requests(home, "POST", "/api/system/open-url")) {
        auto body = Json::parse(entry.value("body", ""), nullptr, false);
        urls.push_back(body.is_object() && body.size() == 1 && body.contains("url")
                           ? body["url"].get<std::string>()
                           : "bad body: " + entry.value("body", ""));
    }
    return urls;
}

// The two roads an outside address can take: to the desktop's handler for
// web addresses (the test's recorder), or, when that cannot be launched, to
// the server by the link-click script's fallback.
enum class Road { Handler, Server };

std::string road_name(Road road) { return road == Road::Handler ? "the desktop's handler" : "the server"; }

void the_handler_cannot_launch(ShellHome& home) { home.browser_launches = false; }

std::vector<std::string> opened_by(const ShellHome& home, Road road) {
    return road == Road::Handler ? home.browser.lines() : opened_via_server(home);
}

void server_page_is_refused_commands() {
    for (const std::string name : {"status", "restart", "show_log"}) {
        const Json outcome = invoke(name);
        CHECK((outcome == Json{{"ok", false}, {"error", name + " not allowed by the access rules"}}),
              "server page " + name + ": " + outcome.dump());
    }
}

// The server's page may call the opener, which asks the desktop's handler.
void server_page_may_open(const ShellHome& home, Road road) {
    const std::string url = "https://example.org/opened";
    const Json opened = invoke("opener:open_url", {{"url", url}});
    if (road == Road::Server) {
        CHECK(!opened.value("ok", true) && opened.value("error", "").starts_with("failed to open " + url + ": "),
              "server page opener, the handler failing: " + opened.dump());
        return;
    }
    CHECK((opened == Json{{"ok", true}, {"value", nullptr}}), "server page opener: " + opened.dump());
    CHECK(wait_until([&] { return !home.browser.lines().empty(); }), "the handler never got the address");
    CHECK(home.browser.lines() == std::vector<std::string>{url},
          "the handler got: " + Json(home.browser.lines()).dump());
}

void link_clicks_on_the_server_page(const ShellHome& home, const std::string& page, Road road) {
    struct Case {
        const char* id;
        const char* outside_url;  // null: the script leaves the click alone
        // The opener's scope admits addresses written with "https://" or
        // "http://" only: the others are refused and go to the server.
        bool scope_admits = true;
    };
    // The clicks the script leaves alone come first: the outside clicks'
    // openings, awaited later, show any opening they made.
    const Case cases[] = {
        {"link-loopback", nullptr},
        {"link-localhost", nullptr},
        {"link-relative", nullptr},
        {"link-fragment", nullptr},
        {"link-scheme-relative", nullptr},
        {"link-mailto", nullptr},
        {"link-outside", "https://example.org/outside"},
        {"link-outside-upper", "HTTPS://EXAMPLE.ORG/UPPER", false},
        {"link-userinfo", "http://127.0.0.1:1@evil.example/"},
    };
    std::map<Road, std::vector<std::string>> expected;
    for (const Road each : {Road::Handler, Road::Server}) expected[each] = opened_by(home, each);
    for (const auto& c : cases) {
        const Road goes = c.scope_admits ? road : Road::Server;
        const std::size_t handled_before = opened_by(home, Road::Handler).size();
        const std::size_t posted_before = opened_by(home, Road::Server).size();
        const Json outcome = click(c.id);
        const std::string what = std::string("click ") + c.id + ": " + outcome.dump();
        CHECK(outcome.value("href", "") == page, what + " (the window left its page)");
        if (c.outside_url) {
            CHECK(outcome["page_saw"] == Json::array() && outcome["seen"].is_null(),
                  what + " (the page saw an outside click)");
            const std::size_t before = goes == Road::Handler ? handled_before : posted_before;
            CHECK(wait_until([&] { return opened_by(home, goes).size() > before; }),
                  what + " (nothing reached " + road_name(goes) + ")");
            const auto urls = opened_by(home, goes);
            CHECK(urls.size() == before + 1 && urls.back() == c.outside_url,
                  what + " (" + road_name(goes) + " got " + Json(urls).dump() + ")");
            expected[goes].emplace_back(c.outside_url);
        } else {
            CHECK((outcome["page_saw"] == Json::array({c.id}) && outcome["seen"] == Json{{"prevented", false}}),
                  what + " (the script touched the click)");
            CHECK(opened_by(home, Road::Handler).size() == handled_before &&
                      opened_by(home, Road::Server).size() == posted_before,
                  what + " (opened outside)");
        }
    }
    for (const Road each : {Road::Handler, Road::Server})
        CHECK(opened_by(home, each) == expected[each],
              "opened outside by " + road_name(each) + ": " + Json(opened_by(home, each)).dump());
}

void recovery_after_kill(const ShellHome& home, const shell::SharedRef& shared) {
    const auto before = serving_pids(home);
    const pid_t server = static_cast<pid_t>(shell::CHILD_PID.load());
    if (!CHECK(!before.empty() && server == before.back(), "the launched server is not the serving one"))
        return;
    kill(server, SIGKILL);

    // The view takes the new address at once, while the server's page still
    // runs until the start page replaces it: wait for the document.
    CHECK(wait_page(START_PAGE), "the window did not go back to the start page: " + page_href());
    const Json during = invoke("status");
    check_status_shape(during, "during the recovery");
    const Json status = during.value("value", Json::object());
    CHECK(status.value("stopped", false) && status.value("restarts", 0) == 1,
          "status during the recovery: " + during.dump());

    CHECK(wait_ready(shared), "not ready again after the recovery: " + shared_snapshot(shared).dump());
    const auto after = serving_pids(home);
    CHECK(after.size() == before.size() + 1 && after.back() != server,
          "no new server: " + Json(after).dump());
    CHECK(wait_page(server_origin(home.port)), "no hand-over after the recovery: " + page_href());

    const auto lines = shell_log_lines(home);
    const std::regex expected(R"(\[shell\] the server stopped answering \((watchdog|page load)\); recovery 1)");
    CHECK(lines.size() == 1 && std::regex_match(lines.front(), expected),
          "shell log lines: " + Json(lines).dump());
}

TEST(ShellWindow, StartPageServerPageLinksAndRecovery) {
    auto result = run_shell_scenario({}, [](const ShellHome& home, const shell::SharedRef& shared) {
        CHECK(wait_page(START_PAGE), "the start page never loaded: " + page_href());
        check_status_shape(invoke("status"), "start page");

        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        const std::string page = server_origin(home.port);
        if (!CHECK(wait_page(page), "no hand-over: " + page_href())) return;
        CHECK(page_href() == page + " complete", "the hand-over landed elsewhere: " + page_href());

        server_page_is_refused_commands();
        server_page_may_open(home, Road::Handler);
        link_clicks_on_the_server_page(home, page, Road::Handler);
        recovery_after_kill(home, shared);
    });
    EXPECT_SCENARIO_PASSED(result);
}

TEST(ShellWindow, OutsideLinksGoToTheServerWhenTheHandlerCannotLaunch) {
    auto scenario = [](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        const std::string page = server_origin(home.port);
        if (!CHECK(wait_page(page), "no hand-over: " + page_href())) return;
        // Nothing the machine registered can stand in for the failing handler.
        for (const std::string scheme : {"http", "https"}) {
            const auto known = handlers_for("x-scheme-handler/" + scheme);
            CHECK(known == std::vector<std::string>{"tw-browser.desktop"},
                  scheme + " handlers: " + Json(known).dump());
        }
        server_page_may_open(home, Road::Server);
        link_clicks_on_the_server_page(home, page, Road::Server);
    };
    auto result = run_shell_scenario(the_handler_cannot_launch, scenario);
    EXPECT_SCENARIO_PASSED(result);
}

// The link-click script runs in top documents only: a real click on an outside
// link inside a frame goes on as the frame's page defines it. With no handler
// to launch, the script's openings go to the server.
void click_in_a_frame(const ShellHome& home) {
    const std::string framed = server_origin(home.port) + "framed";
    navigate_main(framed);
    if (!CHECK(wait_page(framed, 20s), "the framed page never loaded: " + page_href())) return;
    const std::string frame = "document.getElementById('frame').contentWindow";
    CHECK(wait_until([&] {
              return page_json("return " + frame + ".location.pathname === '/frame' && " + frame +
                               ".document.readyState === 'complete'") == Json(true);
          }),
          "the frame never loaded");
    // Added last, the recorder sees whether anything prevented the click, then
    // keeps the frame where it is.
    page_json("const w = " + frame + "; w.__seen = null; w.addEventListener('click', (e) => {"
              " w.__seen = {prevented: e.defaultPrevented}; e.preventDefault(); });");
    if (!CHECK(click_element(frame + ".document.querySelector('#framed-outside span')"), "no link in the frame"))
        return;
    Json seen;
    CHECK(wait_until([&] {
              seen = page_json("const w = " + frame + "; return w.__seen &&"
                               " {seen: w.__seen, page_saw: w.__pageClicks, href: w.location.href};");
              return seen.is_object();
          }),
          "the click never reached the frame");
    const Json expected = {{"seen", {{"prevented", false}}},
                           {"page_saw", {"framed-outside"}},
                           {"href", server_origin(home.port) + "frame"}};
    CHECK(seen == expected, "click in the frame: " + seen.dump());

    // The page's own outside link goes the road a frame's link would have
    // gone, later: once its request is in, the frame's would be too.
    if (!CHECK(click_element("document.getElementById('link-outside')"), "no outside link on the page")) return;
    CHECK(wait_until([&] { return !opened_via_server(home).empty(); }, 10s), "the page's outside link opened nothing");
    CHECK(opened_via_server(home) == std::vector<std::string>{"https://example.org/outside-of-the-frame"},
          "opened: " + Json(opened_via_server(home)).dump());
    CHECK(page_href() == framed + " complete", "the window left the framed page: " + page_href());
}

TEST(ShellWindow, LinkInsideAFrameIsLeftAlone) {
    auto result = run_shell_scenario(the_handler_cannot_launch, [](const ShellHome& home, const shell::SharedRef& shared) {
        if (!CHECK(wait_ready(shared), "never ready: " + shared_snapshot(shared).dump())) return;
        if (!CHECK(wait_page(server_origin(home.port), 20s), "no hand-over: " + page_href())) return;
        click_in_a_frame(home);
    });
    EXPECT_SCENARIO_PASSED(result);
}

}  // namespace
}  // namespace tw::test
