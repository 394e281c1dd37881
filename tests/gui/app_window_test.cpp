// A window built with the framework: its own origin, its scripts and its hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "gui/app_harness.hpp"

namespace tw::test {
namespace {

using fw::AppHandle;
using fw::PageLoadEvent;
using fw::RunEvent;
using fw::RunEventKind;
using fw::SetupContext;

const std::string START = "twapp://shell/index.html";
const std::string TITLE = "Test Window";

// Loads the window started, as its page-load hook saw them.
std::atomic<int> LOAD_STARTS{0};

// The colour in the middle of the window's client area once the page has
// painted and the window shows `wanted` (or the last colour read).
std::string centre_pixel(const std::string& wanted) {
    // When the page never settles, this text comes back instead of a colour, so the caller's
    // expected line fails with a readable reason.
    if (!wait_page_settled(TITLE)) return "the page never rendered";
    // The reader below is handed the window's surface and returns whether the wanted colour was
    // seen, together with the text to report; per the comment above, the last colour read is
    // returned if it never matches.
    return read_until_drawn(TITLE, [&](GdkWindow* surface) {
        const int width = gdk_window_get_width(surface), height = gdk_window_get_height(surface);
        // Grabs a single pixel at the centre by integer division: on a 640×480 surface that is
        // (320, 240).
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(surface, width / 2, height / 2, 1, 1);
        if (!shot) return PixelRead{false, "unreadable"};
        // The first three bytes are the pixel's red, green and blue. They are turned into text
        // before the pixbuf is released, because the bytes belong to it.
        const guchar* p = gdk_pixbuf_get_pixels(shot);
        std::string rgb = std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
        g_object_unref(shot);
        // The text has the form "6,17,14", so `wanted` must be written the same way, without
        // spaces.
        return PixelRead{rgb == wanted, rgb};
    });
}

// Builds the app with one test window and runs `scenario` on a thread once the
// setup hook has built it; `adjust` edits the window first.
void run_app(const std::function<void(const AppHandle&)>& scenario,
             const std::function<void(fw::WindowConfig&)>& adjust = {}) {
    fw::AppBuilder builder;
    // The setup hook returns an error text to fail the build, or nullopt to go on.
    builder.setup([=](SetupContext& app) -> std::optional<std::string> {
        auto config = test_window();
        // `adjust` runs before `build_window`, so its background, scripts and hooks are part of
        // the window that gets built.
        if (adjust) adjust(config);
        auto built = app.build_window(config);
        // A build error is passed straight back from setup, and the scenario thread is never
        // started.
        if (auto* error = std::get_if<std::string>(&built)) return *error;
        // Reports the address the window was built with, or "none"; every test's first expected
        // line is "built " + START.
        report("built " + std::get<fw::WindowBuilt>(built).url.value_or("none"));
        // The handle and the scenario are captured by value, so the thread can keep using them
        // after setup has returned.
        start_scenario([handle = app.handle(), scenario] {
            // A start page that never loads is reported, but the scenario still runs, so its own
            // reports show how far it got.
            if (!wait_loaded(TITLE, START)) report("start page never loaded");
            scenario(handle);
            // Asking to exit with 0 once the scenario returns is what ends `run`, and it gives the
            // child process the status the tests check.
            handle.backend().request_exit(0);
        });
        return std::nullopt;
    });
    // `std::get` throws if `build` produced anything other than an App.
    auto app = builder.build(test_context());
    // The run-event callback does nothing here; only the scenario thread asks the app to stop.
    std::get<fw::App>(app).run([](const AppHandle&, RunEvent&) {});
}

// A background colour, an init script counting its runs, and every page load reported.
void with_colour_script_and_load_reports(fw::WindowConfig& config) {
    // An opaque dark colour that `centre_pixel("6,17,14")` expects to see in the middle of the
    // client area.
    config.background = {6, 17, 14, 255};
    // The script counts its own runs in `window.initRuns`; reading back 1 shows it ran exactly
    // once for the current document.
    config.main_frame_init_scripts = {"window.initRuns = (window.initRuns || 0) + 1;"};
    // Each load becomes a line such as "started main <url>" or "finished main <url>", and these
    // lines interleave with the scenario's reports.
    config.on_page_load = [](const AppHandle&, const std::string& label, const std::string& url,
                             PageLoadEvent event) {
        report(std::string(event == PageLoadEvent::Started ? "started " : "finished ") + label +
               " " + url);
    };
}

TEST(AppWindow, SetupRunsOnceBeforeReadyAndBeforeAnyWindow) {
    // The body runs in a child process; the lines it reports and its exit status come back in
    // `result`.
    auto result = run_in_child([] {
        int setup_calls = 0;
        fw::AppBuilder builder;
        // The hook captures `setup_calls` by reference, so the Ready handler can confirm that
        // setup ran exactly once.
        builder.setup([&](SetupContext& app) -> std::optional<std::string> {
            ++setup_calls;
            // Reporting zero windows here shows that setup runs before any window exists.
            report("setup windows=" +
                   std::to_string(app.handle().backend().webview_window_labels().size()));
            auto built = app.build_window(test_window());
            report(std::holds_alternative<fw::WindowBuilt>(built) ? "built" : "not built");
            // A second build with the same configuration has to fail, because the label "main" is
            // already taken.
            auto again = app.build_window(test_window());
            if (auto* error = std::get_if<std::string>(&again)) report("duplicate: " + *error);
            return std::nullopt;
        });
        auto app = builder.build(test_context());
        std::get<fw::App>(app).run([&](const AppHandle& handle, RunEvent& event) {
            // Only Ready matters; every other run event is ignored.
            if (event.kind != RunEventKind::Ready) return;
            report("ready after " + std::to_string(setup_calls) + " setup call(s), window " +
                   (handle.backend().has_webview_window("main") ? "main" : "none"));
            // There is no scenario thread in this test, so the Ready handler asks for the exit
            // itself.
            handle.backend().request_exit(0);
        });
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_EQ(result.lines,
              (std::vector<std::string>{"setup windows=0", "built",
                                        "duplicate: a window labelled \"main\" already exists",
                                        "ready after 1 setup call(s), window main"}));
}

TEST(AppWindow, ServesTheEmbeddedPageAndRunsScriptsInIt) {
    auto result = run_in_child([] {
        run_app(
            [](const AppHandle& app) {
                // Fire-and-forget evaluation through the handle, read back afterwards.
                app.backend().eval("main", "document.body.dataset.seen = document.title");
                // `page_call` returns JSON text, so an unset value reads back as the two quote
                // characters; the wait ends once the eval has written the title.
                wait_until([] {
                    return page_call(TITLE, "return document.body.dataset.seen || ''") != "\"\"";
                });
                report("eval read " + page_call(TITLE, "return document.body.dataset.seen"));
                // Expecting 1 shows the init script ran once for the start page and did not run
                // again on later calls.
                report("init script ran " + page_call(TITLE, "return window.initRuns"));
                // The page is expected to have the custom scheme's origin and to count as a secure
                // context.
                report("origin " + page_call(TITLE, "return location.origin"));
                report("secure " + page_call(TITLE, "return isSecureContext"));
                report("background " + centre_pixel("6,17,14"));
            },
            with_colour_script_and_load_reports);
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    // The hook's "started" and "finished" lines fall between "built" and the scenario's lines,
    // because the scenario first waits for the start page to load.
    EXPECT_EQ(result.lines, (std::vector<std::string>{
                                "built " + START, "started main " + START, "finished main " + START,
                                "eval read \"Framework Test\"", "init script ran 1",
                                "origin \"twapp://shell\"", "secure true", "background 6,17,14"}));
}

TEST(AppWindow, OwnOriginAnswersEveryRequestAndUnknownOnesWith404) {
    auto result = run_in_child([] {
        run_app([](const AppHandle&) {
            // The cases are fetched one after another and their results joined with " | ".
            // `page_call` returns JSON, so the whole joined string arrives quoted.
            report(page_call(TITLE, R"JS(
                const cases = [
                  ["/index.html"], ["/data.json"], ["/missing.html"], ["/INDEX.HTML"], ["/"],
                  ["twapp://other/index.html"], ["/index.html", {method: "POST", body: "x"}]];
                const out = [];
                for (const [url, init] of cases) {
                  try {
                    const r = await fetch(url, init);
                    out.push(`${url} ${init ? init.method : "GET"} ${r.status} ` +
                             `${r.headers.get("content-type")} ${(await r.text()).length}`);
                  } catch (e) { out.push(`${url} failed ${e}`); }
                }
                return out.join(" | ");)JS"));
        });
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    // The body length of index.html must equal TEST_PAGE's length, which ties the served page to
    // that embedded text.
    std::string page_length = std::to_string(std::string(TEST_PAGE).size());
    // Exactly two lines are expected: "built" and the fetch report.
    ASSERT_EQ(result.lines.size(), 2u) << result.stderr_text;
    // Only the two exact paths are served. A different case, a bare "/", another host and a POST
    // each get the same 404 plain-text body of 9 characters.
    EXPECT_EQ(result.lines[1], "\"/index.html GET 200 text/html " + page_length +
                                   " | /data.json GET 200 application/json 11"
                                   " | /missing.html GET 404 text/plain 9"
                                   " | /INDEX.HTML GET 404 text/plain 9"
                                   " | / GET 404 text/plain 9"
                                   " | twapp://other/index.html GET 404 text/plain 9"
                                   " | /index.html POST 404 text/plain 9\"");
}

TEST(AppWindow, RemotePageCannotReachOurOriginButNativeNavigationReturnsToIt) {
    auto result = run_in_child([] {
        // Starts a local HTTP server for this HTML and returns its port.
        int port = serve_http_page("<!doctype html><title>Remote</title><p>remote</p>");
        std::string remote = "http://127.0.0.1:" + std::to_string(port) + "/";
        run_app([remote](const AppHandle& app) {
            // The native handle moves the window to the remote page; the page itself is not what
            // navigates here.
            app.backend().navigate("main", remote);
            if (!wait_loaded(TITLE, remote)) return report("remote page never loaded");
            // A page from another origin must not read our origin, and must not even send an
            // opaque no-cors request to it.
            report("fetch " + page_call(TITLE, R"JS(
                try { const r = await fetch("twapp://shell/index.html"); return "read " + r.status; }
                catch (e) { return "refused"; })JS"));
            report("no-cors fetch " + page_call(TITLE, R"JS(
                try { await fetch("twapp://shell/index.html", {mode: "no-cors"}); return "sent"; }
                catch (e) { return "refused"; })JS"));
            // A refused navigation leaves no trace; one that went starts a load.
            // The page tries it on its next task, and the policy answer for it
            // reaches the page before a later call does: once that call is
            // answered, a load it started has been reported.
            const int starts_before = LOAD_STARTS;
            // The `setTimeout(0)` yields a task, giving the page its chance to start the
            // navigation before this call is answered.
            page_call(TITLE, "location.href = 'twapp://shell/index.html';"
                             " await new Promise((r) => setTimeout(r, 0)); return 0");
            page_call(TITLE, "return 0");
            // A navigation counts as refused only if the page is still the remote one and no new
            // load has started.
            report("page navigation " +
                   std::string(page_uri(TITLE) == remote && LOAD_STARTS == starts_before ? "refused" : "went"));

            // A native navigation back to our origin is still allowed after the page's own attempt
            // was refused.
            app.backend().navigate("main", START);
            report(wait_loaded(TITLE, START) ? "native navigation back " +
                                                   page_call(TITLE, "return document.title")
                                             : "native navigation back failed");
        }, [](fw::WindowConfig& config) {
            config.on_page_load = [](const AppHandle&, const std::string&, const std::string&,
                                     PageLoadEvent event) {
                // Only Started events are counted; Finished events are ignored.
                if (event == PageLoadEvent::Started) ++LOAD_STARTS;
            };
        });
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_EQ(result.lines, (std::vector<std::string>{
                                "built " + START, "fetch \"refused\"", "no-cors fetch \"refused\"",
                                "page navigation refused",
                                "native navigation back \"Framework Test\""}));
}

// The page leaves our origin as the start page does, by replacing its
// location; then a recovery brings the start page back and it leaves again.
TEST(AppWindow, LeavingOurOriginRunsTheWebPageInAFreshWebProcess) {
    auto result = run_in_child([] {
        int port = serve_http_page("<!doctype html><title>Remote</title><p>remote</p>");
        std::string remote = "http://127.0.0.1:" + std::to_string(port) + "/";
        run_app(
            [remote](const AppHandle& app) {
                // The second round checks that leaving again, after a recovery, behaves exactly
                // like the first time.
                for (const std::string round : {"first", "second"}) {
                    // The oldest is the one showing the start page; a younger one may wait.
                    const pid_t before = web_processes().front();
                    // `json::dump` turns the address into a quoted, escaped JavaScript string
                    // literal.
                    page_call(TITLE, "location.replace(" + nlohmann::json(remote).dump() + "); return 0");
                    if (!wait_loaded(TITLE, remote)) return report(round + ": remote page never loaded");
                    // History length 1 with going back off shows that the remote page starts a
                    // fresh history and is not stacked on the start page.
                    report(round + ": history " + page_call(TITLE, "return history.length") +
                           ", back " + (on_main([] {
                               return webkit_web_view_can_go_back(view_of(window_titled(TITLE)));
                           }) ? "on" : "off"));
                    // Even in the remote page, the init script has run once and the window label
                    // is present.
                    report(round + ": init script ran " + page_call(TITLE, "return window.initRuns") +
                           ", label " + page_call(TITLE, "return window.__TW_WINDOW_LABEL__"));
                    report(round + ": background " + centre_pixel("6,17,14"));
                    // If the old process never ends, the round stops here and reports it.
                    if (!wait_web_process_ended(before)) return report(round + ": the old web process runs on");
                    const auto left = web_processes();
                    // Exactly one web process is expected to remain, and it must differ from the
                    // one that showed the start page.
                    report(round + ": web processes left " + std::to_string(left.size()) +
                           (left.size() == 1 && left[0] != before ? ", a fresh one" : ""));
                    // Back to the start page, as a recovery does.
                    app.backend().navigate("main", START);
                    if (!wait_loaded(TITLE, START)) return report(round + ": start page never came back");
                }
            },
            with_colour_script_and_load_reports);
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    std::vector<std::string> loads, scenario;
    // `rfind(prefix, 0) == 0` is a prefix test. It separates hook lines from scenario lines, since
    // their interleaving is not fixed.
    for (const auto& line : result.lines)
        (line.rfind("started ", 0) == 0 || line.rfind("finished ", 0) == 0 ? loads : scenario).push_back(line);
    // The remote address is recovered from the third load line. With fewer lines it is left empty,
    // and the comparison below fails.
    const std::string remote = loads.size() > 2 ? loads[2].substr(std::string("started main ").size()) : "";
    // The expected order is five loads: start, remote, start, remote, start.
    EXPECT_EQ(loads, (std::vector<std::string>{
                         "started main " + START, "finished main " + START,
                         "started main " + remote, "finished main " + remote,
                         "started main " + START, "finished main " + START,
                         "started main " + remote, "finished main " + remote,
                         "started main " + START, "finished main " + START}));
    std::vector<std::string> expected{"built " + START};
    for (const std::string round : {"first", "second"})
        expected.insert(expected.end(), {round + ": history 1, back off",
                                         round + ": init script ran 1, label \"main\"",
                                         round + ": background 6,17,14",
                                         round + ": web processes left 1, a fresh one"});
    EXPECT_EQ(scenario, expected) << result.stderr_text;
}

// A page whose web process keeps ending is reported, and still loaded again
// after a pause, whatever its address: the window is never left blank.
TEST(AppWindow, WebPageThatKeepsEndingIsLoadedAgain) {
    auto result = run_in_child([] {
        int port = serve_http_page("<!doctype html><title>Remote</title><p>remote</p>");
        std::string remote = "http://127.0.0.1:" + std::to_string(port) + "/";
        run_app(
            [remote](const AppHandle&) {
                page_call(TITLE, "location.replace(" + nlohmann::json(remote).dump() + "); return 0");
                if (!wait_loaded(TITLE, remote)) return report("remote page never loaded");
                // The start page's process goes once the web page shows.
                if (!wait_until([] { return web_processes().size() == 1; })) return report("no lone web process");
                // Three kills: the expectation below is that the third one triggers the failure
                // report, yet the page is still loaded again.
                for (int end = 1; end <= 3; ++end) {
                    const pid_t shown = web_processes().front();
                    // SIGKILL cannot be caught, so the web process ends abruptly, just as a crash
                    // would.
                    kill(shown, SIGKILL);
                    if (!wait_web_process_ended(shown)) return report("the web process did not end");
                    // "back" means the remote page was loaded again after the kill, and "blank"
                    // means it was not.
                    report(std::to_string(end) + (wait_loaded(TITLE, remote) ? ": back" : ": blank"));
                }
            },
            [](fw::WindowConfig& config) {
                // The failure hook's reason is reported as is, so the test can check its exact
                // wording.
                config.on_page_failure = [](const AppHandle&, const std::string&, const std::string&,
                                            const std::string& reason) { report("failed: " + reason); };
            });
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    // The first two ends are reloaded silently. Only the third, within a minute, is reported, and
    // it is still followed by a reload.
    EXPECT_EQ(result.lines, (std::vector<std::string>{"built " + START, "1: back", "2: back",
                                                      "failed: its web process ended 3 times within a minute",
                                                      "3: back"}))
        << result.stderr_text;
}

// The page-load hook's events, in order, with the test's addresses named.
std::mutex LOADS_MUTEX;
// Guarded by `LOADS_MUTEX`, because the hooks append to it while the scenario thread reads it.
std::vector<std::string> LOADS;

// Returns a copy taken under the lock, so callers can compare it without holding the lock.
std::vector<std::string> loads_seen() {
    std::lock_guard<std::mutex> lock(LOADS_MUTEX);
    return LOADS;
}

// An address on 127.0.0.1 whose connections are refused: the port is bound
// and never listened on.
std::string refusing_address() {
    // The socket stays open for the life of the process, which keeps the port bound so that no
    // other listener can take it.
    const int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed struct leaves port 0, so the bind lets the kernel choose a free loopback port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    // `getsockname` reads back the port the kernel chose.
    getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length);
    // `ntohs` turns the port from network byte order into a number, which becomes the address of a
    // server that refuses connections.
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

// No error page of WebKit's own follows a failed load: it could win over the
// navigation asked for next and leave the window on it.
TEST(AppWindow, FailedLoadKeepsThePageAndLetsTheNextNavigationThrough) {
    auto result = run_in_child([] {
        // The address is made before `run_app`, so both the scenario and the hooks can name it.
        const std::string dead = refusing_address();
        run_app(
            [&](const AppHandle& app) {
                const std::vector<std::string> first = {"started START", "finished START"};
                // Waits until the log holds exactly the start page's two events before navigating.
                if (!wait_until([&] { return loads_seen() == first; })) return report("odd first load");
                app.backend().navigate("main", dead);
                // Five entries are expected by then: the start page's two, then started, failed
                // and finished for DEAD.
                if (!wait_until([&] { return loads_seen().size() >= 5; })) return report("the load never ended");
                // The way back is asked for at once, as a recovery does.
                app.backend().navigate("main", START);
                // Seven entries ending in "finished START" mean the load of the way back has
                // completed.
                const bool back = wait_until([] {
                    const auto all = loads_seen();
                    return all.size() >= 7 && all.back() == "finished START";
                });
                report(back ? "back on " + page_call(TITLE, "return location.href + ' ' + document.title")
                            : "never back");
                // The whole event log is reported after the "back on" line, which is where the
                // expected list places it.
                for (const auto& load : loads_seen()) report(load);
            },
            [dead](fw::WindowConfig& config) {
                // Maps the two known addresses to short names and leaves any other address
                // unchanged.
                const auto name = [dead](const std::string& url) {
                    return url == START ? "START" : url == dead ? "DEAD" : url;
                };
                config.on_page_load = [name](const AppHandle&, const std::string&, const std::string& url,
                                             PageLoadEvent event) {
                    std::lock_guard<std::mutex> lock(LOADS_MUTEX);
                    LOADS.push_back((event == PageLoadEvent::Started ? "started " : "finished ") + name(url));
                };
                config.on_page_failure = [name](const AppHandle&, const std::string&, const std::string& url,
                                                const std::string& reason) {
                    std::lock_guard<std::mutex> lock(LOADS_MUTEX);
                    // An empty reason is flagged in the line, so the expected "failed DEAD" also
                    // shows that a reason was given.
                    LOADS.push_back("failed " + name(url) + (reason.empty() ? " without a reason" : ""));
                };
            });
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    // "failed DEAD" comes just before "finished DEAD", and no extra load appears between it and
    // the next "started START".
    EXPECT_EQ(result.lines, (std::vector<std::string>{"built " + START, "back on \"" + START + " Framework Test\"",
                                                      "started START", "finished START", "started DEAD",
                                                      // The page stays; the hooks hear where the load failed.
                                                      "failed DEAD", "finished DEAD", "started START",
                                                      "finished START"}));
}

}  // namespace
}  // namespace tw::test
