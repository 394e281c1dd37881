// The page bridge in a real web view: origin classification by the calling
// document, iframes cut off, key order of replies, framework operations and
// their access errors.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/access_rules.hpp"
#include "config/identity.hpp"
#include "framework/gtk/bridge.hpp"
#include "framework/page_scripts.hpp"
#include "gui/loopback_http.hpp"

namespace {

using Json = nlohmann::ordered_json;
using tw::fw::gtk::BridgeHost;

// Pages of our own origin, answered by the test's scheme handler; a path in
// DELAYED is answered only after that many milliseconds.
std::map<std::string, std::string> OWN_PAGES;
// Maps a path to a delay in milliseconds. Paths not listed are answered at once.
std::map<std::string, unsigned> DELAYED;

// Answers with the page for the request's path, or "missing" when there is none, always as
// text/html. The body is copied with `g_strdup` and freed by the stream through `g_free`.
void finish_own_request(WebKitURISchemeRequest* request) {
    auto page = OWN_PAGES.find(webkit_uri_scheme_request_get_path(request));
    const std::string body = page == OWN_PAGES.end() ? "missing" : page->second;
    GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body.c_str()), -1, g_free);
    webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
    g_object_unref(stream);
}

// For a delayed path, the request is referenced so it outlives this callback. The timeout then
// answers it once, drops the reference and removes itself; /slow.html is answered after 800 ms.
void serve_own_scheme(WebKitURISchemeRequest* request, gpointer) {
    auto delay = DELAYED.find(webkit_uri_scheme_request_get_path(request));
    if (delay == DELAYED.end()) return finish_own_request(request);
    g_object_ref(request);
    g_timeout_add(delay->second, [](gpointer data) -> gboolean {
        auto* held = static_cast<WebKitURISchemeRequest*>(data);
        finish_own_request(held);
        g_object_unref(held);
        return G_SOURCE_REMOVE;
    }, request);
}

// Runs the default main context without blocking until `done` holds or the limit passes, then
// returns false. It sleeps 1 ms when nothing was dispatched.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

// Keeps the loop running for `span`, since the condition never holds; this lets pending callbacks
// run.
void spin_for(std::chrono::milliseconds span) {
    spin_until([] { return false; }, span);
}

// The application's own configuration and access table; no assets needed here.
const tw::fw::Context& app_context() {
    // Built once on first use and shared by every test.
    static const tw::fw::Context context = [] {
        tw::fw::Context built;
        built.config = tw::config::app_config();
        built.identity = tw::config::app_identity();
        built.access = tw::config::build_access_table().table.value();
        built.page_scripts = tw::fw::page_scripts();
        return built;
    }();
    return context;
}

class BridgeTest : public ::testing::Test {
protected:
    // The scheme, the local server and the page tables are set up once per process, even if the
    // suite is set up again.
    static void SetUpTestSuite() {
        static bool registered = false;
        if (registered) return;
        registered = true;
        webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "twapp", serve_own_scheme,
                                               nullptr, nullptr);
        // The server has to exist before the framed page is written, because that page embeds the
        // server's frame address.
        HTTP = std::make_unique<tw::test::LoopbackHttp>(http_pages());
        OWN_PAGES["/index.html"] = "<!doctype html><title>own</title><p>own page</p>";
        OWN_PAGES["/slow.html"] = "<!doctype html><title>slow</title><p>back home</p>";
        OWN_PAGES["/framed.html"] =
            "<!doctype html><script>window.addEventListener('message', function (e) {"
            " window.frameReport = e.data; });</script><iframe src='" + HTTP->url("/frame.html") + "'></iframe>";
        // The drag page records, in `window.sent`, the name of every bridge request dispatched as
        // a `tw-bridge-request` event.
        OWN_PAGES["/drag.html"] =
            "<!doctype html><div data-tw-drag-region id=region><span id=word>title</span>"
            "<button id=button>x</button></div><p id=outside>body</p><script>window.sent = [];"
            "document.addEventListener('tw-bridge-request', function (e) {"
            " window.sent.push(JSON.parse(e.detail).name); });</script>";
        DELAYED["/slow.html"] = 800;
    }

    // frame.html tries four ways to reach native and reports which ones it could use to its
    // parent, through postMessage. race.html sends four status calls and four open_url calls every
    // millisecond, with ids starting at 100001 and 200001.
    static std::map<std::string, std::string> http_pages() {
        return {
            {"/index.html", "<!doctype html><title>server</title><p>server page</p>"},
            // Tries every road to native that a foreign frame might have.
            {"/frame.html",
             "<!doctype html><script>var tried = [typeof window.__BRIDGE__];"
             "try { window.webkit.messageHandlers.twBridge.postMessage(JSON.stringify({id: 1, name: 'status',"
             " args: {}, href: 'twapp://shell/index.html'})); tried.push('handler'); }"
             " catch (e) { tried.push('no handler'); }"
             "var raw = JSON.stringify({id: 1, name: 'status', args: {}});"
             "document.dispatchEvent(new CustomEvent('tw-bridge-request', {detail: raw}));"
             "try { parent.document.dispatchEvent(new CustomEvent('tw-bridge-request', {detail: raw}));"
             " tried.push('parent'); } catch (e) { tried.push('no parent'); }"
             "parent.postMessage(JSON.stringify(tried), '*');</script>"},
            // Keeps calling, raw, for as long as it runs.
            {"/race.html",
             "<!doctype html><script>var n = 0; setInterval(function () {"
             " for (var i = 0; i < 4; i++) { n++;"
             "  document.dispatchEvent(new CustomEvent('tw-bridge-request', {detail: JSON.stringify("
             "   {id: 100000 + n, name: 'status', args: {}})}));"
             "  document.dispatchEvent(new CustomEvent('tw-bridge-request', {detail: JSON.stringify("
             "   {id: 200000 + n, name: 'opener:open_url', args: {url: 'https://race.test/' + n}})}));"
             " } }, 1);</script>"},
        };
    }

    void SetUp() override {
        // Each test gets a fresh host whose callbacks record into this fixture's fields.
        host_ = std::make_shared<BridgeHost>();
        host_->context = &app_context();
        host_->modules = {tw::fw::Module::Clipboard, tw::fw::Module::Dialog, tw::fw::Module::Opener};
        host_->command_handler = [this](tw::fw::PageCall& call) { return handle(call); };
        host_->request_close = [this](const std::string& label) { close_requests_.push_back(label); };
        // Answers every open at once with no error. An open that arrives after navigation began
        // but before it committed is counted as happening during the race.
        host_->open_url = [this](const std::string& url, std::function<void(std::optional<std::string>)> done) {
            opened_.push_back(url);
            if (navigating_ && !committed_) ++opened_during_race_;
            done(std::nullopt);
        };

        open_view();
    }

    // Also called again after the window is destroyed, to get a view whose scripts were installed
    // with the current modules.
    void open_view() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "bridge test");
        gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        tw::fw::gtk::attach_bridge(view_, "main", host_);
        // Commit is noted only while a test is navigating. Finish records the URI that `load`
        // waits for.
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event,
                                                                 gpointer self) {
            auto* test = static_cast<BridgeTest*>(self);
            if (event == WEBKIT_LOAD_COMMITTED && test->navigating_) test->committed_ = true;
            if (event == WEBKIT_LOAD_FINISHED) test->finished_uri_ = webkit_web_view_get_uri(view);
        }), this);
        gtk_widget_show_all(window_);
    }

    // The window goes first, then the "later" workers are joined, then the loop runs 50 ms so that
    // callbacks still pending can run.
    void TearDown() override {
        gtk_widget_destroy(window_);
        for (auto& worker : workers_) worker.join();
        spin_for(std::chrono::milliseconds(50));
    }

    // Each call is recorded as "command label url". Returning false makes the bridge answer
    // "command … not found", while "silent" returns true without ever answering.
    bool handle(tw::fw::PageCall& call) {
        calls_.push_back(call.command + " " + call.window_label + " " + call.page_url);
        // The keys are deliberately out of order, b before a, to check that the reply keeps its
        // key order.
        if (call.command == "status") call.resolve(R"({"b":1,"a":2})");
        else if (call.command == "echo") call.resolve(call.args_json);
        else if (call.command == "fails") call.reject("it broke");
        else if (call.command == "silent") return true;
        else if (call.command == "later")
            workers_.emplace_back([resolve = call.resolve] {
                // "later" resolves from another thread after 50 ms, which exercises answers that
                // arrive off the main thread.
                g_usleep(50000);
                resolve("[1,2]");
            });
        else return false;
        return true;
    }

    void load(const std::string& url) {
        // Clearing the URI first stops an earlier finish of the same address from ending the wait.
        finished_uri_.clear();
        webkit_web_view_load_uri(view_, url.c_str());
        ASSERT_TRUE(spin_until([&] { return finished_uri_ == url; })) << "page did not load: " << url;
    }

    struct Outcome {
        bool done = false;
        std::string text;
    };

    // Starts the body of an async function in the page; its string result
    // lands in the outcome.
    std::shared_ptr<Outcome> start(const std::string& body) {
        // A heap copy of the shared pointer is the callback's user data. The callback owns it
        // through a unique_ptr, so the Outcome lives until both sides let go.
        auto outcome = std::make_shared<Outcome>();
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    gchar* text = jsc_value_to_string(value);
                    (*out)->text = text ? text : "";
                    g_free(text);
                    g_object_unref(value);
                } else {
                    (*out)->text = std::string("script failed: ") + (error ? error->message : "?");
                    g_clear_error(&error);
                }
                (*out)->done = true;
            },
            new std::shared_ptr<Outcome>(outcome));
        return outcome;
    }

    // Blocks by running the loop until the script has answered.
    std::string run(const std::string& body) {
        auto outcome = start(body);
        EXPECT_TRUE(spin_until([&] { return outcome->done; }));
        return outcome->text;
    }

    // Calls the bridge and returns {"ok":true,"value":…} or {"ok":false,"error":…}.
    Json invoke(const std::string& name, const std::string& args_json = "{}") {
        // `Json(name).dump()` quotes the command name. `args_json` is pasted in as a JavaScript
        // expression.
        const std::string text = run(
            "try { const v = await window.__BRIDGE__.invoke(" + Json(name).dump() + ", " + args_json +
            "); return JSON.stringify({ok: true, value: v}); }"
            " catch (e) { return JSON.stringify({ok: false, error: String(e && e.message)}); }");
        // Parsing without exceptions yields a discarded value for bad text, which the `is_object`
        // assertion in `check_cases` then catches.
        return Json::parse(text, nullptr, false);
    }

    std::shared_ptr<BridgeHost> host_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string finished_uri_;
    std::vector<std::string> calls_, close_requests_, opened_;
    std::vector<std::thread> workers_;
    bool navigating_ = false, committed_ = false;
    int opened_during_race_ = 0;
    // A single loopback server, shared by every test in the suite.
    static inline std::unique_ptr<tw::test::LoopbackHttp> HTTP;
};

struct Expect {
    const char* name;
    const char* args;
    bool ok;
    const char* text;  // the value as compact JSON, or the error message
};

// For a success, the value's compact dump is compared, so with ordered_json `{"b":1,"a":2}` must
// keep its order. For a failure, the error text is compared.
void check_cases(const std::function<Json(const std::string&, const std::string&)>& call,
                 const std::vector<Expect>& cases) {
    for (const auto& expect : cases) {
        SCOPED_TRACE(std::string(expect.name) + " " + expect.args);
        const Json outcome = call(expect.name, expect.args);
        ASSERT_TRUE(outcome.is_object());
        EXPECT_EQ(outcome["ok"], expect.ok) << outcome.dump();
        if (expect.ok) EXPECT_EQ(outcome["value"].dump(), expect.text);
        else EXPECT_EQ(outcome["error"], expect.text);
    }
}

TEST_F(BridgeTest, OwnOriginPageCommandsReachTheHandlerWithKeyOrderKept) {
    load("twapp://shell/index.html");
    auto call = [this](const std::string& name, const std::string& args) { return invoke(name, args); };
    check_cases(call, {
        {"status", "{}", true, R"({"b":1,"a":2})"},
        {"echo", R"({"z":1,"y":[true,null],"x":"\u00e9"})", true, R"({"z":1,"y":[true,null],"x":"é"})"},
        {"later", "{}", true, "[1,2]"},
        {"fails", "{}", false, "it broke"},
        {"silent", "{}", false, "the call was dropped without an answer"},
        {"nope", "{}", false, "command nope not found"},
        {"Status", "{}", false, "command Status not found"},
    });
    ASSERT_FALSE(calls_.empty());
    // The first call carries the window label "main" and the calling page's address.
    EXPECT_EQ(calls_.front(), "status main twapp://shell/index.html");
}

// Every command and framework operation is refused to the server page except two.
// `opener:open_url` is allowed for an https address but refused for mailto, and
// `window:is_decorated` is answered.
TEST_F(BridgeTest, ServerPageIsRefusedCommandsButMayOpenWebAddresses) {
    load(HTTP->url("/index.html"));
    auto call = [this](const std::string& name, const std::string& args) { return invoke(name, args); };
    check_cases(call, {
        {"status", "{}", false, "status not allowed by the access rules"},
        {"restart", "{}", false, "restart not allowed by the access rules"},
        {"show_log", "{}", false, "show_log not allowed by the access rules"},
        {"app:name", "{}", false, "app:name not allowed by the access rules"},
        {"window:set_title", R"({"title":"x"})", false, "window:set_title not allowed by the access rules"},
        {"opener:open_url", R"({"url":"https://example.test/a?b#c"})", true, "null"},
        {"opener:open_url", R"({"url":"mailto:someone@example.test"})", false,
         "the address mailto:someone@example.test is not allowed by the opener scope"},
        {"window:is_decorated", "{}", true, "true"},
    });
    // None of these calls reached the command handler, and only the allowed address was opened.
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.test/a?b#c"});

    // The opener helper on `window.__BRIDGE__` takes the same allowed path as a raw invoke.
    EXPECT_EQ(run("try { await window.__BRIDGE__.opener.openUrl('http://other.test/'); return 'ok'; }"
                  " catch (e) { return e.message; }"),
              "ok");
    EXPECT_EQ(opened_.back(), "http://other.test/");
}

TEST_F(BridgeTest, ForeignFrameNeverReachesNative) {
    load("twapp://shell/framed.html");
    std::string report;
    ASSERT_TRUE(spin_until([&] {
        report = run("return window.frameReport || '';");
        return !report.empty();
    }));
    // The frame had no bridge, no message handler and no access to its parent's document.
    EXPECT_EQ(report, R"(["undefined","no handler","no parent"])");
    // The frame tried every road before it reported; a call the page makes
    // now reaches native after anything the frame sent.
    EXPECT_EQ(invoke("status")["ok"], true);
    // Only the page's own call is recorded; nothing the frame sent arrived.
    EXPECT_EQ(calls_, std::vector<std::string>{"status main twapp://shell/framed.html"});
}

TEST_F(BridgeTest, CallsOfAPageThatRunsOnDuringNavigationKeepTheirOwnAddress) {
    load(HTTP->url("/race.html"));
    // The flag is set before loading slow.html, whose answer is held back 800 ms, so the race page
    // keeps calling while the navigation is in progress.
    navigating_ = true;
    load("twapp://shell/slow.html");
    // The server page kept calling while the view already reported the new address.
    EXPECT_GT(opened_during_race_, 0);
    // The status calls from the race page never reach the handler, even after the view has taken
    // on our origin's address.
    EXPECT_TRUE(calls_.empty()) << calls_.front();
}

TEST_F(BridgeTest, FrameworkOperationsFromTheOwnOrigin) {
    load("twapp://shell/index.html");
    auto call = [this](const std::string& name, const std::string& args) { return invoke(name, args); };
    // The path cases show the rules by example: joining "a", "" and "b/../c/" gives "a/c/", and an
    // empty join gives ".". For an absolute path, ".." beyond the root is dropped
    // ("/a//b/./../../../c" becomes "/c"), while a relative one keeps it ("../x/.." becomes "..").
    check_cases(call, {
        {"app:name", "{}", true, R"("Tarnwick")"},
        {"app:version", "{}", true, R"("1.0.0")"},
        {"app:identifier", "{}", true, R"("app.tarnwick.workspace")"},
        {"window:title", "{}", true, R"("bridge test")"},
        {"window:is_resizable", "{}", true, "true"},
        {"window:is_fullscreen", "{}", true, "false"},
        {"window:title", R"({"label":"other"})", false, "window:title: a page controls only its own window"},
        {"webview:list", "{}", true, R"(["main"])"},
        {"path:join", R"({"paths":["a","","b/../c/"]})", true, R"("a/c/")"},
        {"path:join", R"({"paths":[]})", true, R"(".")"},
        {"path:normalize", R"({"path":"/a//b/./../../../c"})", true, R"("/c")"},
        {"path:normalize", R"({"path":"../x/.."})", true, R"("..")"},
        {"path:dirname", R"({"path":"/a/b/"})", true, R"("/a")"},
        {"path:dirname", R"({"path":"file"})", true, R"(".")"},
        {"path:basename", R"({"path":"/a/b.txt","ext":".txt"})", true, R"("b")"},
        {"path:extname", R"({"path":"/a/.bashrc"})", true, R"("")"},
        {"path:extname", R"({"path":"a.tar.gz"})", true, R"(".gz")"},
        {"path:is_absolute", R"({"path":"/x"})", true, "true"},
        {"path:resolve", R"({"paths":["/a","b","/c","d/.."]})", true, R"("/c")"},
        {"path:basename", R"({"path":3})", false, "path:basename: the argument path must be a string"},
        {"menu:new", "{}", false, "menu:new is not supported on this platform"},
        {"window:set_title", R"({"title":"x"})", false, "window:set_title not allowed by the access rules"},
        {"clipboard:write_text", R"({"text":"x"})", false, "clipboard:write_text not allowed by the access rules"},
        {"nothing:here", "{}", false, "nothing:here not allowed by the access rules"},
    });
}

TEST_F(BridgeTest, CurrentWindowHandleAndClipboard) {
    load("twapp://shell/index.html");
    EXPECT_EQ(run("return window.__BRIDGE__.window.current().label;"), "main");
    // Closing goes through `request_close` with the window's label and resolves to null.
    EXPECT_EQ(run("return JSON.stringify(await window.__BRIDGE__.window.current().close());"), "null");
    EXPECT_EQ(close_requests_, std::vector<std::string>{"main"});
    EXPECT_EQ(run("return JSON.stringify(await window.__BRIDGE__.window.current().minimize());"), "null");

    // Text set through GTK's clipboard is read back by the page, including the non-ASCII mark.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "copied ✓", -1);
    EXPECT_EQ(run("return await window.__BRIDGE__.clipboard.readText();"), "copied ✓");
}

TEST_F(BridgeTest, ModuleScriptsFollowTheEnabledModules) {
    // The modules change after this view's scripts were installed with all three, so a call still
    // checks the modules in force now.
    host_->modules = {tw::fw::Module::Opener};
    load("twapp://shell/index.html");  // scripts were installed with all three modules
    EXPECT_EQ(invoke("clipboard:read_text")["error"], "the clipboard module is not enabled");


    // A new view installs scripts only for the modules now enabled, so only `opener` appears.
    gtk_widget_destroy(window_);
    open_view();
    load("twapp://shell/index.html");
    EXPECT_EQ(run("const b = window.__BRIDGE__; return [typeof b.clipboard, typeof b.dialog, typeof b.opener].join();"),
              "undefined,undefined,object");
}

TEST_F(BridgeTest, ModuleScriptsDoNothingWithoutTheBridge) {
    load("twapp://shell/index.html");
    const auto scripts = tw::fw::page_scripts();
    // Four scripts are expected. The loop checks the ones after the first.
    ASSERT_EQ(scripts.size(), 4u);
    for (std::size_t i = 1; i < scripts.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh frame of the same page has no bridge of its own.
        EXPECT_EQ(run("const frame = document.createElement('iframe'); document.body.appendChild(frame);"
                      "try { frame.contentWindow.eval(" + Json(std::string(scripts[i])).dump() + ");"
                      " return typeof frame.contentWindow.__BRIDGE__; }"
                      " catch (e) { return 'threw ' + e.message; } finally { frame.remove(); }"),
                  "undefined");
    }
}

// Returns the last visible file chooser among the toplevel windows, or null. Only the list is
// freed, not the windows in it.
GtkFileChooserDialog* open_file_chooser() {
    GtkFileChooserDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_FILE_CHOOSER_DIALOG(item->data);
    g_list_free(windows);
    return found;
}

TEST_F(BridgeTest, FileDialogAnswersWhenTheUserDoes) {
    load("twapp://shell/index.html");
    auto outcome = start("return JSON.stringify(await window.__BRIDGE__.dialog.open("
                         "{title: 'Pick a folder', directory: true}));");
    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = open_file_chooser()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick a folder");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    // The promise stays pending until the user answers the dialog.
    EXPECT_FALSE(outcome->done);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return outcome->done; }));
    // Cancelling resolves the call to null.
    EXPECT_EQ(outcome->text, "null");
}

TEST_F(BridgeTest, DragRegionsAskToMoveOrToggleTheWindow) {
    load("twapp://shell/drag.html");
    struct Press { const char* target; int button; int detail; const char* sent; };
    // A single primary press inside the region starts a drag, and a double press toggles maximize.
    // A press on the button, with the secondary button (2), or outside the region sends nothing.
    const Press presses[] = {
        {"word", 0, 1, "window:start_dragging"},
        {"region", 0, 2, "window:internal_toggle_maximize"},
        {"button", 0, 1, ""},
        {"word", 2, 1, ""},
        {"outside", 0, 1, ""},
    };
    for (const auto& press : presses) {
        SCOPED_TRACE(press.target);
        const std::string script =
            "window.sent = []; document.getElementById('" + std::string(press.target) +
            "').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: " + std::to_string(press.button) +
            ", detail: " + std::to_string(press.detail) + "})); return window.sent.join();";
        EXPECT_EQ(run(script), press.sent);
    }
}

}  // namespace
