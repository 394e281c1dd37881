#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/close.hpp"
#include "shell/commands.hpp"
#include "shell/run_events.hpp"
#include "shell/setup.hpp"
#include "supervision_fakes.hpp"

using namespace tw::shell;
using tw::test::FakeBackend;

// The entry hands these straight to the framework's slots.
static_assert(std::is_constructible_v<tw::fw::CommandHandler, decltype(&dispatch_command)>);
static_assert(std::is_constructible_v<tw::fw::WindowEventHandler, decltype(&on_window_event)>);
static_assert(std::is_constructible_v<tw::fw::RunEventHandler, decltype(&on_run_event)>);

namespace {

class FakeSetupContext : public tw::fw::SetupContext {
public:
    explicit FakeSetupContext(std::variant<tw::fw::WindowBuilt, std::string> result)
        : result_(std::move(result)) {}
    const tw::fw::AppHandle& handle() const override { return handle_; }
    std::variant<tw::fw::WindowBuilt, std::string> build_window(
        const tw::fw::WindowConfig& config) override {
        events.push_back("build");
        built = config;
        return result_;
    }

    std::vector<std::string> events;
    std::optional<tw::fw::WindowConfig> built;

private:
    tw::fw::AppHandle handle_{std::make_shared<FakeBackend>()};
    std::variant<tw::fw::WindowBuilt, std::string> result_;
};

struct SetupRun {
    std::optional<std::string> error;
    std::vector<std::string> events;
    std::optional<tw::fw::WindowConfig> config;
};

}  // namespace

TEST(SetupApp, BuildsTheMainWindowAfterStartingTheWatchdog) {
    static SetOnce<tw::fw::AppHandle> handle_cell;
    static SetOnce<std::string> url_cell;
    FakeSetupContext app(tw::fw::WindowBuilt{"twapp://shell/index.html"});
    auto a = make_shared_state(9000), b = a, c = a;
    const long refs_before = a.use_count();
    SetupSeams seams{&handle_cell, &url_cell,
                     [&](SharedRef first, SharedRef second, std::uint16_t port) {
                         EXPECT_EQ(first, a);
                         EXPECT_EQ(second, a);
                         EXPECT_EQ(port, 9000);
                         EXPECT_NE(handle_cell.get(), nullptr) << "handle kept before the thread";
                         app.events.push_back("watchdog");
                     }};
    EXPECT_EQ(setup_app(app, a, b, c, 9000, seams), std::nullopt);
    EXPECT_EQ(app.events, (std::vector<std::string>{"watchdog", "build"}));
    ASSERT_NE(url_cell.get(), nullptr);
    EXPECT_EQ(*url_cell.get(), "twapp://shell/index.html");

    ASSERT_TRUE(app.built.has_value());
    const auto& w = *app.built;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Tarnwick Studio");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1320, 860));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(920, 620));
    EXPECT_TRUE(w.center);
    EXPECT_TRUE(w.maximized);
    EXPECT_EQ(std::vector<int>({w.background.r, w.background.g, w.background.b, w.background.a}),
              std::vector<int>({6, 17, 14, 255}));
    EXPECT_EQ(w.main_frame_init_scripts, std::vector<std::string>{std::string(LINK_CLICK_SCRIPT)});
    EXPECT_TRUE(static_cast<bool>(w.on_page_load));
    EXPECT_TRUE(static_cast<bool>(w.on_page_failure));
    // The page-load and page-failure hooks hold the third reference, together.
    EXPECT_EQ(a.use_count(), refs_before + 1);
}

TEST(SetupApp, BuildErrorIsReturnedAndMissingAddressLeavesTheCellEmpty) {
    static SetOnce<tw::fw::AppHandle> handle_cell;
    static SetOnce<std::string> url_cell;
    SetupSeams seams{&handle_cell, &url_cell, [](SharedRef, SharedRef, std::uint16_t) {}};
    auto shared = make_shared_state(8877);

    FakeSetupContext failing(std::string("no display"));
    EXPECT_EQ(setup_app(failing, shared, shared, shared, 8877, seams), "no display");
    EXPECT_EQ(url_cell.get(), nullptr);
    const tw::fw::AppHandle* first_handle = handle_cell.get();
    ASSERT_NE(first_handle, nullptr);

    FakeSetupContext silent(tw::fw::WindowBuilt{std::nullopt});
    EXPECT_EQ(setup_app(silent, shared, shared, shared, 8877, seams), std::nullopt);
    EXPECT_EQ(url_cell.get(), nullptr);
    // The first handle stays.
    EXPECT_EQ(handle_cell.get(), first_handle);
}

// Runs the link-click script under node against a minimal document and
// bridge, one click per table row.
TEST(LinkClickScript, DecidesWhichClicksLeaveTheWindow) {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing";
    const std::string dir = ::testing::TempDir() + "tw_link_click";
    std::filesystem::create_directories(dir);
    {
        std::ofstream script(dir + "/link_click.js");
        script << LINK_CLICK_SCRIPT;
    }
    std::ofstream harness(dir + "/harness.js");
    harness << R"JS(
const fs = require('fs');
const vm = require('vm');
const source = fs.readFileSync(__dirname + '/link_click.js', 'utf8');
const opened = [], posted = [];
let listener = null, capture = null;
function run(bridge, fetchImpl) {
  const sandbox = {
    document: { addEventListener(type, fn, useCapture) { if (type === 'click') { listener = fn; capture = useCapture; } } },
    fetch: fetchImpl || ((url, init) => { posted.push({ url, init }); return Promise.resolve({}); }),
  };
  sandbox.window = sandbox;
  if (bridge) sandbox.__BRIDGE__ = bridge;
  vm.createContext(sandbox);
  vm.runInContext(source, sandbox);
  return sandbox;
}
function click(href, wrapped) {
  const anchor = { tagName: 'A', parentElement: null, getAttribute: (n) => n === 'href' ? href : null };
  const target = wrapped ? { tagName: 'IMG', parentElement: { tagName: 'SPAN', parentElement: anchor } } : anchor;
  const ev = { target, prevented: false, stopped: false,
    preventDefault() { this.prevented = true; }, stopPropagation() { this.stopped = true; } };
  listener(ev);
  return ev;
}
const failures = [];
function expect(ok, what) { if (!ok) failures.push(what); }

run({ opener: { openUrl: (u) => { opened.push(u); return Promise.resolve(); } } });
expect(capture === true, 'listener in the capture phase');
const outside = [
  'https://example.com/', 'HTTPS://EXAMPLE.COM/x', 'http://example.com', 'http://localhost.evil.test/',
  'http://127.0.0.1.5/', 'http://localhost?x', 'http://127.0.0.1#frag', 'http://127.0.0.1:x@evil.example/',
  'http://localhost:@evil.example', 'http://user@localhost/', 'http://127.0.0.1@evil.test/',
  'https://[::1]/', 'http://127.0.0.2/', 'http://localhost#@x',
];
const inside = [
  'http://127.0.0.1:8877/', 'HTTP://LOCALHOST:8877/x', 'http://localhost', 'http://127.0.0.1/path',
  'https://localhost:1/', 'http://localhost/a@b', 'http://127.0.0.1:8877/?next=@evil', 'http://localhost/#@x', 'http://localhost:8877\\@evil/',
  '/relative', 'page.html', '#frag', '//example.com/', 'mailto:a@example.com', ' https://example.com/',
  'ftp://example.com/', '', null,
];
for (const href of outside) {
  const ev = click(href, true);
  expect(ev.prevented && ev.stopped, 'outside not stopped: ' + href);
  expect(opened[opened.length - 1] === href, 'outside not opened: ' + href);
}
const count = opened.length;
for (const href of inside) {
  const ev = click(href, false);
  expect(!ev.prevented && !ev.stopped, 'inside stopped: ' + href);
}
expect(opened.length === count, 'inside link opened');
expect(posted.length === 0, 'posted while the opener works');
const none = { target: { tagName: 'DIV', parentElement: null }, preventDefault() { failures.push('no anchor prevented'); }, stopPropagation() {} };
listener(none);

// Fallbacks: no bridge, no opener, a non-function, a throwing call, a rejected call.
const fallbacks = [
  null, {}, { opener: {} }, { opener: { openUrl: 'x' } },
  { opener: { openUrl: () => { throw new Error('boom'); } } },
  { opener: { openUrl: () => Promise.reject(new Error('refused')) } },
];
for (const bridge of fallbacks) { run(bridge); click('https://example.org/', false); }
// A failing request is swallowed.
run(null, () => { throw new Error('no fetch'); }); click('https://example.org/', false);
run(null, () => Promise.reject(new Error('offline'))); click('https://example.org/', false);
setTimeout(() => {
  expect(posted.length === fallbacks.length, 'fallback posts: ' + posted.length);
  for (const p of posted) {
    expect(p.url === '/api/system/open-url', 'post address ' + p.url);
    expect(p.init.method === 'POST' && p.init.credentials === 'same-origin', 'post init');
    expect(p.init.headers['Content-Type'] === 'application/json', 'post header');
    expect(p.init.body === '{"url":"https://example.org/"}', 'post body ' + p.init.body);
  }
  if (failures.length) { console.log(failures.join('\n')); process.exit(1); }
  console.log('ok');
}, 50);
)JS";
    harness.close();
    const std::string command = "node " + dir + "/harness.js 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ok\n");
}
