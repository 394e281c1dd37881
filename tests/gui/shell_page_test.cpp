// The whole shell in one process, with the start page in the real WebKitGTK
// window and the stand-in workspace as its server: what only a real window
// shows (font, bridge, reduced motion, context menu, history), and screenshots
// of each state at the window's default and minimum sizes.
//
// The binary runs from the test bundle's MacOS folder, so that the shell finds
// the bundle's resources next to it.
#include <gtest/gtest.h>

#include <algorithm>

#include "gui/photograph.hpp"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// The desktop setting that turns animations off, as GTK reads it at start.
void animations_off(ShellHome& home) {
    fs::create_directories(home.root + "/.config/gtk-3.0");
    std::ofstream(home.root + "/.config/gtk-3.0/settings.ini")
        << "[Settings]\ngtk-enable-animations=false\n";
}

std::string page(const std::string& body) { return page_call(SHELL_TITLE, body); }

bool card_on(const std::string& id) {
    return page_true("document.getElementById('" + id + "').classList.contains('on')");
}

// Counts the web view's own context menus and keeps them from opening.
std::atomic<int> WEBKIT_MENUS{0};

void count_webkit_menus() {
    on_main([] {
        g_signal_connect(main_view(), "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                        WebKitHitTestResult*, gpointer) -> gboolean {
                             ++WEBKIT_MENUS;
                             return TRUE;
                         }),
                         nullptr);
    });
}

// A right-click in the middle of the element with `id`; reports whether the
// page's menu and the web view's menu opened.
std::string right_click(const std::string& id, GdkModifierType state) {
    // A card still rising would move out from under the pointer.
    if (!wait_page_settled(SHELL_TITLE)) return "the page never settled";
    const auto centre = element_centre("document.getElementById('" + id + "')");
    if (!centre) return "no element " + id;
    const int before = WEBKIT_MENUS;
    click_view(centre->first, centre->second, 3, state);
    // The press reaches the page before a later call does; the page opens its
    // menu while handling it, and the web view asks for its own menu before
    // that later call is answered.
    wait_page_settled(SHELL_TITLE);
    return std::string("page menu ") +
           (card_on("ctx") ? "shown" : "hidden") + ", webview menu " +
           (WEBKIT_MENUS > before ? "shown" : "hidden");
}

// The window at one size, photographed from the X server.
void screenshot(const std::string& state, int width, int height) {
    const fs::path dir = fs::path(TW_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    report(state + " " + size + " " + photograph((dir / (state + "-" + size + ".png")).string(), width, height));
}

// The cards' arrival ends before each photograph (the settling waits for it).
void both_screenshots(const std::string& state) {
    screenshot(state, 1320, 860);
    screenshot(state, 920, 620);
}

// Reports whether the window shows the stand-in's page and left no way back.
void report_history(const ShellHome& home) {
    report(std::string("handed over ") + (wait_page(server_origin(home.port)) ? "yes" : "no"));
    report("history length " + page("return history.length"));
    report(std::string("can go back ") +
           (on_main([] { return webkit_web_view_can_go_back(main_view()); }) ? "yes" : "no"));
}

ChildResult run(std::function<void(ShellHome&)> prepare,
                std::function<void(const ShellHome&)> scenario) {
    return run_shell_scenario(
        std::move(prepare), [&](const ShellHome& home, const shell::SharedRef&) { scenario(home); },
        300s);
}

// What the scenario reported, once the run ended as it should.
std::vector<std::string> reports(const ChildResult& result) {
    EXPECT_FALSE(result.timed_out) << result.stderr_text;
    EXPECT_TRUE(result.has("end")) << "exit " << result.exit_status << " " << result.stderr_text;
    std::vector<std::string> lines = result.lines;
    std::erase(lines, "end");
    return lines;
}

// ---- tests ---------------------------------------------------------------------

TEST(ShellStartPage, WaitingInTheRealWindow) {
    auto result = run(photographed("slow_silent:120"), [](const ShellHome&) {
        if (!start_page_shows("document.body.classList.contains('arrived')"))
            return report("the start page never arrived");
        report("font " + page("await document.fonts.ready;"
                              "const face = [...document.fonts].find("
                              "  f => f.family.replace(/\"/g, '') === 'TW Wordmark');"
                              "return [face ? face.status : 'missing',"
                              "  document.fonts.check('600 20px \"TW Wordmark\"'),"
                              "  getComputedStyle(document.querySelector('.word')).fontFamily]"));
        report("status keys " + page("return Object.keys(await window.__BRIDGE__.invoke('status'))"));
        report("reduced motion " + page("return matchMedia('(prefers-reduced-motion: reduce)').matches"));
        report(std::string("glint ") +
               (start_page_shows("document.body.classList.contains('waiting')") ? "on" : "off"));
        count_webkit_menus();
        report("right-click: " + right_click("phase", GdkModifierType(0)));
        report("shift right-click: " + right_click("phase", GDK_SHIFT_MASK));
        both_screenshots("waiting");
    });
    EXPECT_EQ(reports(result),
              (std::vector<std::string>{
                  R"(font ["loaded",true,"\"TW Wordmark\", \"Cormorant Garamond\", Georgia, serif"])",
                  R"(status keys ["ready","first_run","setup_code","code_path","hw_line","port",)"
                  R"("error","phase","open_url","stopped","restarts","log_path"])",
                  "reduced motion false",
                  "glint on",
                  "right-click: page menu hidden, webview menu hidden",
                  "shift right-click: page menu hidden, webview menu shown",
                  "waiting 1320x860 saved",
                  "waiting 920x620 saved",
              }));
}

TEST(ShellStartPage, ReducedMotionFollowsTheDesktopSetting) {
    auto prepare = [](ShellHome& home) {
        stand_in("slow_silent:120")(home);
        animations_off(home);
    };
    auto result = run(prepare, [](const ShellHome&) {
        if (!start_page_shows("document.body.classList.contains('arrived')"))
            return report("the start page never arrived");
        report("reduced motion " + page("return matchMedia('(prefers-reduced-motion: reduce)').matches"));
        // Without reduced motion the page arrives 1.5 s after its start and
        // glints from then on. A timer of that length set now, on the page's
        // own clock, fires after the page's arrival timer would have.
        report(std::string("glint ") +
               (page("await new Promise((r) => setTimeout(r, 1500));"
                     "return document.body.classList.contains('waiting')") == "true"
                    ? "on"
                    : "off"));
    });
    EXPECT_EQ(reports(result), (std::vector<std::string>{"reduced motion true", "glint off"}));
}

TEST(ShellStartPage, HandOverLeavesNoHistoryEntry) {
    auto result = run({}, [](const ShellHome& home) { report_history(home); });
    EXPECT_EQ(reports(result), (std::vector<std::string>{"handed over yes", "history length 1",
                                                         "can go back no"}));
}

TEST(ShellStartPage, FirstRunShowsTheCodeThenHandsOverOnGo) {
    auto result = run(photographed("setup_pending"), [](const ShellHome& home) {
        if (!start_page_shows("document.getElementById('first').classList.contains('on')"))
            return report("no first-run card");
        report("code " + page("return document.getElementById('code').textContent"));
        start_page_shows(
            "document.getElementById('hw').textContent !== 'Checking this computer\u2026'");
        both_screenshots("first-run");
        page("document.getElementById('go').click()");
        report_history(home);
    });
    EXPECT_EQ(reports(result),
              (std::vector<std::string>{"code \"ABCD-EFGH\"", "first-run 1320x860 saved",
                                        "first-run 920x620 saved", "handed over yes",
                                        "history length 1", "can go back no"}));
}

TEST(ShellStartPage, ErrorCardAndItsSelectableText) {
    auto result = run(photographed("crash_at_import"), [](const ShellHome&) {
        if (!start_page_shows("document.getElementById('err').classList.contains('on')"))
            return report("no error card");
        report("cards " + page("return ['first','stopped','err','again','logwhere']"
                               ".filter(id => document.getElementById(id).classList.contains('on'))"));
        count_webkit_menus();
        page("getSelection().selectAllChildren(document.getElementById('err'))");
        report("right-click on a selection: " + right_click("err", GdkModifierType(0)));
        page("document.getElementById('ctx').classList.remove('on'); getSelection().removeAllRanges()");
        both_screenshots("error");
    });
    EXPECT_EQ(reports(result),
              (std::vector<std::string>{
                  R"(cards ["err","again","logwhere"])",
                  "right-click on a selection: page menu shown, webview menu hidden",
                  "error 1320x860 saved", "error 920x620 saved"}));
}

// The first launch crashes; a real click on "Try again" starts the server anew.
TEST(ShellStartPage, TryAgainAfterAnErrorHandsOver) {
    auto result = run(stand_in("crash_once"), [](const ShellHome& home) {
        if (!start_page_shows("document.getElementById('again').classList.contains('on')"))
            return report("no error card");
        report("phase " + page("return document.getElementById('phase').textContent"));
        // The card rises into place: click only once it stands still.
        if (!start_page_shows("document.getElementById('again').getAnimations()"
                              ".every((a) => a.playState === 'finished')", 10s))
            return report("the card never settled");
        if (!click_element("document.getElementById('retry')")) return report("no retry button");
        report_history(home);
        const auto journal = read_journal(home);
        report("launches " + std::to_string(std::count_if(journal.begin(), journal.end(), [](const Json& entry) {
                   return entry.value("event", "") == "start";
               })));
    });
    EXPECT_EQ(reports(result),
              (std::vector<std::string>{"phase \"Something stopped the start-up\"", "handed over yes",
                                        "history length 1", "can go back no", "launches 2"}));
}

TEST(ShellStartPage, StoppedServerBringsTheNoticeBack) {
    auto result = run({}, [](const ShellHome& home) {
        report_history(home);
        const auto servers = live_servers(home);
        if (servers.size() != 1) return report("servers " + Json(servers).dump());
        kill(servers.front(), SIGKILL);
        if (!start_page_shows("document.getElementById('stopped').classList.contains('on')"))
            return report("no stopped notice");
        both_screenshots("stopped");
    });
    EXPECT_EQ(reports(result),
              (std::vector<std::string>{"handed over yes", "history length 1", "can go back no",
                                        "stopped 1320x860 saved", "stopped 920x620 saved"}));
}

}  // namespace
}  // namespace tw::test
