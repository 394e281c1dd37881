#include <gtest/gtest.h>

#include <map>
#include <set>

#include "config/access_rules.hpp"
#include "framework/access.hpp"
#include "framework/catalogue.hpp"
#include "framework/url_pattern.hpp"

using namespace tw::fw;

namespace {

const std::string own_scheme = "twapp";
const std::string own_host = "shell";
const std::string start_page = "twapp://shell/index.html";
const std::string server_page = "http://127.0.0.1:8877/";

const AccessTable& table() {
    static const AccessTable resolved = [] {
        auto result = tw::config::build_access_table();
        if (!result.table) throw std::runtime_error(result.error);
        return *result.table;
    }();
    return resolved;
}

AccessDecision call(const std::string& key, const std::string& page, const std::string& window = "main",
                    const AccessTable& t = table()) {
    return check_call(t, key, CallSite{window, window, page}, own_scheme, own_host);
}

// The 14 operations a local server page may call.
const std::set<std::string> remote_operations = {
    "window:set_fullscreen", "window:is_fullscreen",  "window:maximize",
    "window:minimize",       "window:close",          "window:unmaximize",
    "window:internal_toggle_maximize", "window:start_dragging", "window:toggle_maximize",
    "window:is_decorated",   "window:is_maximized",   "dialog:open",
    "clipboard:read_text",   "opener:open_url"};

}  // namespace

TEST(Catalogue, DefaultSetExpandsToTheNinetyTwoOperationsByArea) {
    const auto expanded = expand_permission("core:default");
    ASSERT_TRUE(expanded);
    EXPECT_FALSE(expanded->deny);
    EXPECT_EQ(expanded->operations.size(), 92u);
    std::map<std::string, int> per_area;
    for (auto key : expanded->operations) ++per_area[std::string(key.substr(0, key.find(':')))];
    const std::map<std::string, int> expected = {{"app", 8},  {"event", 4},     {"image", 5},
                                                 {"menu", 22}, {"path", 8},     {"resources", 1},
                                                 {"tray", 12}, {"webview", 4},  {"window", 28}};
    EXPECT_EQ(per_area, expected);

    const auto window_default = expand_permission("window:default");
    ASSERT_TRUE(window_default);
    EXPECT_EQ(window_default->operations.size(), 28u);

    const auto deny = expand_permission("window:deny_set_title");
    ASSERT_TRUE(deny);
    EXPECT_TRUE(deny->deny);
    EXPECT_EQ(deny->operations, std::vector<std::string_view>{op::window_set_title});

    for (const char* unknown : {"window:allow_fly", "core:everything", "window:set_title", "allow_close",
                                "Window:allow_close", ""})
        EXPECT_FALSE(expand_permission(unknown)) << unknown;
}

TEST(AccessTable, ResolvedShape) {
    const auto& t = table();
    EXPECT_EQ(t.allowed.size(), 102u);
    EXPECT_TRUE(t.denied.empty());
    std::size_t grants = 0, remote = 0;
    for (const auto& [key, list] : t.allowed) {
        grants += list.size();
        for (const auto& grant : list) {
            ASSERT_EQ(grant.window_patterns.size(), 1u) << key;
            EXPECT_EQ(grant.window_patterns[0]->source(), "main");
            EXPECT_TRUE(grant.webview_patterns.empty());
            EXPECT_EQ(grant.scope_id, key == "opener:open_url" ? std::optional<std::uint64_t>(1)
                                                               : std::nullopt) << key;
            if (grant.origin != OriginKind::RemoteOrigin) continue;
            ++remote;
            ASSERT_TRUE(grant.remote_pattern);
            EXPECT_EQ(grant.remote_source, "http://127.0.0.1:*");
        }
    }
    EXPECT_EQ(grants, 123u);
    EXPECT_EQ(remote, 14u);

    using K = OriginKind;
    const std::map<std::string, std::vector<K>> order = {
        {"app:name", {K::OwnOrigin}},
        {"window:is_decorated", {K::OwnOrigin, K::OwnOrigin, K::RemoteOrigin}},
        {"window:close", {K::OwnOrigin, K::OwnOrigin, K::RemoteOrigin}},
        {"window:internal_toggle_maximize", {K::OwnOrigin, K::OwnOrigin, K::RemoteOrigin}},
        {"window:maximize", {K::OwnOrigin, K::RemoteOrigin}},
        {"opener:open_url", {K::OwnOrigin, K::RemoteOrigin}},
    };
    for (const auto& [key, kinds] : order) {
        std::vector<K> actual;
        for (const auto& grant : t.allowed.at(key)) actual.push_back(grant.origin);
        EXPECT_EQ(actual, kinds) << key;
    }
    // Each remote grant holds its own compiled pattern.
    EXPECT_NE(t.allowed.at("window:close")[2].remote_pattern,
              t.allowed.at("window:maximize")[1].remote_pattern);

    ASSERT_EQ(t.scopes.size(), 1u);
    const auto& scope = t.scopes.at(1);
    EXPECT_EQ(scope.allow_json, (std::vector<std::string>{R"({"url":"https://**"})", R"({"url":"http://**"})"}));
    EXPECT_TRUE(scope.deny_json.empty());
}

TEST(AccessCheck, LocalServerPagesMayCallExactlyTheFourteenOperations) {
    for (const auto& page : {server_page, std::string("http://127.0.0.1:1/a/b?x=1#frag"),
                             std::string("http://127.0.0.1/"), std::string("http://127.0.0.1:80/x"),
                             std::string("HTTP://127.0.0.1:8877/")}) {
        for (const auto& [key, grants] : table().allowed)
            EXPECT_EQ(call(key, page).admitted, remote_operations.count(key) == 1) << page << " " << key;
        for (const char* command : {"status", "restart", "show_log", "window:set_title"})
            EXPECT_FALSE(call(command, page).admitted) << page << " " << command;
    }
}

TEST(AccessCheck, StartPageMayCallBothSetsButNothingElse) {
    for (const auto& [key, grants] : table().allowed)
        EXPECT_TRUE(call(key, start_page).admitted) << key;
    EXPECT_TRUE(call("app:name", start_page).admitted);
    EXPECT_FALSE(call("window:set_title", start_page).admitted);
    EXPECT_FALSE(call("clipboard:write_text", start_page).admitted);
    EXPECT_TRUE(is_own_origin(start_page, own_scheme, own_host));
    EXPECT_TRUE(is_own_origin("TWAPP://shell/other?x#y", own_scheme, own_host));
    // The scheme is not special, so its host is opaque and keeps its case.
    EXPECT_FALSE(is_own_origin("twapp://SHELL/index.html", own_scheme, own_host));
    EXPECT_FALSE(is_own_origin("twapp://elsewhere/index.html", own_scheme, own_host));
    EXPECT_FALSE(is_own_origin(server_page, own_scheme, own_host));
}

TEST(AccessCheck, OtherPagesAndWindowsMayCallNothing) {
    struct Case {
        std::string page;
        std::string window;
    };
    const Case cases[] = {
        {"http://localhost:8877/", "main"},
        {"https://127.0.0.1:8877/", "main"},
        {"http://127.0.0.1@evil.test/", "main"},
        {"http://127.0.0.1:8877@evil.test/", "main"},
        {"http://127.0.0.1.evil.test/", "main"},
        {"http://[::1]:8877/", "main"},
        {"twapp://elsewhere/index.html", "main"},
        {"", "main"},
        {"not a url", "main"},
        {start_page, "other"},
        {server_page, "other"},
        {start_page, "Main"},
    };
    for (const auto& c : cases) {
        for (const auto& [key, grants] : table().allowed)
            EXPECT_FALSE(call(key, c.page, c.window).admitted) << c.page << " " << c.window << " " << key;
        EXPECT_FALSE(call("status", c.page, c.window).admitted);
    }
}

TEST(AccessCheck, OpenerScopeAdmitsWebAddressesOnly) {
    for (const auto& page : {server_page, start_page}) {
        const auto decision = call("opener:open_url", page);
        ASSERT_TRUE(decision.admitted) << page;
        ASSERT_EQ(decision.scopes.size(), 1u);
        EXPECT_EQ(decision.scopes[0], &table().scopes.at(1));
        struct Case {
            const char* url;
            bool admitted;
        };
        const Case cases[] = {
            {"https://example.test/docs?x=1#y", true},
            {"http://example.test/", true},
            {"https://", true},
            {"mailto:someone@example.test", false},
            {"file:///etc/passwd", false},
            {"javascript:alert(1)", false},
            {"HTTPS://example.test/", false},
            {"ftp://example.test/", false},
        };
        for (const auto& c : cases) EXPECT_EQ(url_scope_admits(decision.scopes, c.url), c.admitted) << c.url;
    }
    EXPECT_FALSE(url_scope_admits({}, "https://example.test/"));
    const CallScope deny_docs{{R"({"url":"https://**"})"}, {R"({"url":"https://example.test/**"})"}};
    EXPECT_FALSE(url_scope_admits({&deny_docs}, "https://example.test/a"));
    EXPECT_TRUE(url_scope_admits({&deny_docs}, "https://other.test/a"));
    const CallScope unreadable_deny{{R"({"url":"https://**"})"}, {"{not json"}};
    EXPECT_FALSE(url_scope_admits({&unreadable_deny}, "https://other.test/a"));
}

TEST(AccessBuild, FailsClosedOnAnyBrokenConstant) {
    EXPECT_FALSE(call("app:name", start_page, "main", AccessTable{}).admitted);

    auto broken = [](auto edit) {
        auto sets = tw::config::access_rule_sets();
        edit(sets);
        return resolve_access_rules(sets);
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<AccessRuleSetConfig>&)> edit;
        const char* error_part;
    };
    const Case cases[] = {
        {"unknown permission", [](auto& s) { s[1].permissions.push_back("window:allow_fly"); },
         "window:allow_fly"},
        {"bad origin pattern", [](auto& s) { s[1].remote_origins->push_back("http://127.0.0.1:(\\d+)"); },
         "http://127.0.0.1:(\\d+)"},
        {"relative origin pattern", [](auto& s) { s[1].remote_origins = std::vector<std::string>{"127.0.0.1:*"}; },
         "127.0.0.1:*"},
        {"empty window pattern", [](auto& s) { s[0].windows.push_back(""); }, "label pattern"},
        {"scope of an unlisted permission",
         [](auto& s) { s[0].scopes["opener:allow_open_path"] = CallScope{}; }, "opener:allow_open_path"},
    };
    for (const auto& c : cases) {
        const auto result = broken(c.edit);
        EXPECT_FALSE(result.table) << c.what;
        EXPECT_NE(result.error.find(c.error_part), std::string::npos) << c.what << ": " << result.error;
    }

    // A grant that names a scope the table lacks admits nothing.
    AccessTable missing_scope = table();
    missing_scope.scopes.clear();
    EXPECT_FALSE(call("opener:open_url", server_page, "main", missing_scope).admitted);
    EXPECT_TRUE(call("window:close", server_page, "main", missing_scope).admitted);
}

TEST(AccessBuild, DenyPermissionsOverrideGrants) {
    auto sets = tw::config::access_rule_sets();
    AccessRuleSetConfig deny;
    deny.identifier = "deny-close";
    deny.windows = {"main"};
    deny.local = false;
    deny.remote_origins = std::vector<std::string>{"http://127.0.0.1:*"};
    deny.permissions = {"window:deny_close"};
    sets.push_back(deny);
    const auto result = resolve_access_rules(sets);
    ASSERT_TRUE(result.table) << result.error;
    EXPECT_EQ(result.table->denied.size(), 1u);
    EXPECT_FALSE(call("window:close", server_page, "main", *result.table).admitted);
    EXPECT_TRUE(call("window:close", start_page, "main", *result.table).admitted);
    EXPECT_TRUE(call("window:minimize", server_page, "main", *result.table).admitted);
}
