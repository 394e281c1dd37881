// Runs the real shell (its wiring, context and run-event handler) on the main
// thread of a child process, with a temporary HOME and a free port, and drives
// it from a scenario thread that reads the process's own `Shared` and calls
// into the main window's page. The test binary lives in the test bundle's
// MacOS folder, so the shell finds the bundle's resources and the stand-in.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

// The shell's headers come before the harness: X11's macros (None) clash with them.
#include "config/app_context.hpp"
#include "config/assets.hpp"
#include "shell/app_cells.hpp"
#include "shell/entry.hpp"
#include "shell/http_client.hpp"
#include "shell/port.hpp"
#include "shell/run_events.hpp"
#include "shell/state.hpp"
// clang-format off
#include "gui/app_harness.hpp"
#include "gui/desktop_handlers.hpp"
#include "unit/sandbox.hpp"
// clang-format on

namespace tw::test {

using Json = nlohmann::ordered_json;

inline const std::string SHELL_TITLE = "Tarnwick Studio";
inline const std::string START_PAGE = "twapp://shell/index.html";

// A temporary HOME with the shell's support folder, the stand-in's journal
// and the desktop's handler for web addresses: a recorder, which a test may
// make fail to launch, so that the link-click script falls back to the server.
struct ShellHome {
    std::string root, support, log_path, journal;
    std::uint16_t port = 0;
    bool browser_launches = true;
    RecordingHandler browser;
};

inline ShellHome home_at(const std::string& root, std::uint16_t port) {
    ShellHome home;
    home.root = root;
    home.support = home.root + "/Library/Application Support/Tarnwick";
    home.log_path = home.root + "/Library/Logs/Tarnwick.log";
    home.journal = home.root + "/journal.jsonl";
    home.port = port;
    return home;
}

inline ShellHome make_home() {
    char pattern[] = "/tmp/tw-shell-XXXXXX";
    return home_at(mkdtemp(pattern), free_port());
}

// How the parent hands its HOME down to the child that runs the shell in it.
inline std::vector<std::string> home_handed_down(const ShellHome& home) {
    return {"TW_TEST_HOME=" + home.root, "TW_TEST_PORT=" + std::to_string(home.port)};
}

// In the child: the HOME its parent made; the variables go no further.
inline ShellHome home_from_parent() {
    const char* root = std::getenv("TW_TEST_HOME");
    const char* port = std::getenv("TW_TEST_PORT");
    if (!root || !port) throw std::runtime_error("no HOME was handed down");
    ShellHome home = home_at(root, static_cast<std::uint16_t>(std::atoi(port)));
    unsetenv("TW_TEST_HOME");
    unsetenv("TW_TEST_PORT");
    return home;
}

// Every complete journal line; a line still being written is left out.
inline std::vector<Json> read_journal(const ShellHome& home) {
    std::vector<Json> entries;
    std::istringstream lines(read_file(home.journal));
    for (std::string line; std::getline(lines, line);) {
        auto entry = Json::parse(line, nullptr, false);
        if (entry.is_object()) entries.push_back(std::move(entry));
    }
    return entries;
}

inline std::vector<Json> journal_requests(const ShellHome& home, const std::string& method,
                                          const std::string& path) {
    std::vector<Json> found;
    for (auto& entry : read_journal(home))
        if (entry.value("method", "") == method && entry.value("path", "") == path)
            found.push_back(std::move(entry));
    return found;
}

// Process ids of the stand-ins that began serving, in order.
inline std::vector<int> serving_pids(const ShellHome& home) {
    std::vector<int> pids;
    for (const auto& entry : read_journal(home))
        if (entry.value("event", "") == "serving") pids.push_back(entry.value("pid", 0));
    return pids;
}

// Processes whose environment names this HOME's journal: the servers and
// checks the shell under test started, and nothing else.
inline std::vector<pid_t> processes_marked_by(const ShellHome& home) {
    const std::string marker = "TW_JOURNAL=" + home.journal;
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
        std::size_t start = 0;
        for (std::size_t end; (end = environ.find('\0', start)) != std::string::npos; start = end + 1)
            if (environ.compare(start, end - start, marker) == 0) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

inline void end_marked_processes(const ShellHome& home) {
    for (pid_t pid : processes_marked_by(home)) kill(pid, SIGKILL);
}

inline void remove_home(const ShellHome& home) {
    std::error_code ignored;
    std::filesystem::remove_all(home.root, ignored);
}

// The environment a user would start the shell with, pointed at this HOME.
inline void set_shell_env(const ShellHome& home) {
    setenv("HOME", home.root.c_str(), 1);
    setenv("TARNWICK_SUPPORT", home.support.c_str(), 1);
    setenv("TARNWICK_PORT", std::to_string(home.port).c_str(), 1);
    setenv("TW_JOURNAL", home.journal.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.root + "/.cache").c_str(), 1);
    desktop_env(home.root);
    unsetenv("TW_STANDIN_MODE");
}

// ---- scenario side (in the child) --------------------------------------------

// A failed expectation, reported to the parent; the scenario goes on. The
// message is built only after the condition, which often waits.
#define CHECK(condition, what)                                             \
    ({                                                                     \
        const bool passed_ = (condition);                                  \
        if (!passed_) ::tw::test::report("FAIL " + std::string(what));     \
        passed_;                                                           \
    })

inline Json shared_snapshot(const shell::SharedRef& shared) {
    auto guard = shared->lock();
    return Json{{"ready", guard->ready},   {"error", guard->error},       {"phase", guard->phase},
                {"stopped", guard->stopped}, {"restarts", guard->restarts}, {"open_url", guard->open_url}};
}

inline bool wait_ready(const shell::SharedRef& shared, std::chrono::seconds limit = 90s) {
    return wait_until([&] { return shell::read_ready(shared); }, limit);
}

inline WebKitWebView* main_view() { return view_of(window_titled(SHELL_TITLE)); }

// The async function body's value in the main window's current page, as JSON;
// a failed call gives {"script_error": …}.
// The value travels as JSON text: a returned object loses its key order.
inline Json page_json(const std::string& body) {
    const std::string text =
        page_call(SHELL_TITLE, "const value = await (async () => {" + body +
                                   "})(); return JSON.stringify(value === undefined ? null : value);");
    auto quoted = Json::parse(text, nullptr, false);
    if (!quoted.is_string()) return Json{{"script_error", text}};
    auto value = Json::parse(quoted.get<std::string>(), nullptr, false);
    if (value.is_discarded()) return Json{{"script_error", text}};
    return value;
}

// {"ok":true,"value":…} or {"ok":false,"error":…} of one bridge call from the page.
inline Json invoke(const std::string& name, const Json& args = Json::object()) {
    return page_json("try { const v = await window.__BRIDGE__.invoke(" + Json(name).dump() + ", " +
                     args.dump() + "); return {ok: true, value: v === undefined ? null : v}; }"
                     " catch (e) { return {ok: false, error: String(e && e.message)}; }");
}

inline std::string page_href() {
    const Json href = page_json("return location.href + ' ' + document.readyState;");
    return href.is_string() ? href.get<std::string>() : "";
}

// Waits until the main window's document starts with `prefix` and has loaded.
inline bool wait_page(const std::string& prefix, std::chrono::seconds limit = 60s) {
    return wait_until(
        [&] {
            if (!view_has_loaded(SHELL_TITLE, prefix)) return false;
            const std::string href = page_href();
            return href.starts_with(prefix) && href.ends_with(" complete");
        },
        limit);
}

inline std::string server_origin(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// A press and release of a mouse button on the main window's web view at a
// point of its viewport, as GDK delivers them from the X server.
inline void click_view(int x, int y, guint button = 1, GdkModifierType state = GdkModifierType(0)) {
    on_main([&] {
        GtkWidget* widget = GTK_WIDGET(main_view());
        GdkWindow* surface = gtk_widget_get_window(widget);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(
            gtk_widget_get_display(widget)));
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->button.window = GDK_WINDOW(g_object_ref(surface));
            event->button.send_event = TRUE;
            event->button.time = GDK_CURRENT_TIME;
            event->button.x = x;
            event->button.y = y;
            event->button.x_root = x;
            event->button.y_root = y;
            event->button.button = button;
            event->button.state = state;
            gdk_event_set_device(event, pointer);
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
    });
}

// The centre, in the main page's viewport, of the element that the page
// expression gives (an element of a frame is offset by its frame's box).
inline std::optional<std::pair<int, int>> element_centre(const std::string& element) {
    const Json centre = page_json(
        "const el = " + element + "; if (!el) return null;"
        "let r = el.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;"
        "for (let w = el.ownerDocument.defaultView; w.frameElement; w = w.parent) {"
        "  const f = w.frameElement.getBoundingClientRect(); x += f.left + w.frameElement.clientLeft;"
        "  y += f.top + w.frameElement.clientTop; }"
        "return [Math.round(x), Math.round(y)];");
    if (!centre.is_array() || centre.size() != 2) return std::nullopt;
    return std::pair{centre[0].get<int>(), centre[1].get<int>()};
}

// A real left click in the middle of the element; false when it is not there.
inline bool click_element(const std::string& element) {
    const auto centre = element_centre(element);
    if (!centre) return false;
    click_view(centre->first, centre->second);
    return true;
}

inline void navigate_main(const std::string& url) {
    const fw::AppHandle* handle = shell::APP_HANDLE.get();
    if (CHECK(handle != nullptr, "no application handle")) handle->backend().navigate("main", url);
}

// Switches the stand-in's behaviour, e.g. stand_in_mode(port, "add=trickle").
inline bool stand_in_mode(std::uint16_t port, const std::string& query) {
    const auto reply = shell::http_request(port, "POST", "/__test/mode?" + query, "", 2);
    return reply && reply->status == 200;
}

// Ended, or a zombie nobody reaped yet.
inline bool process_gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close_paren = stat.rfind(')');
    return stat.empty() || (close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z");
}

// Stand-ins of this HOME that began serving and still run (not zombies).
inline std::vector<int> live_servers(const ShellHome& home) {
    std::vector<int> live;
    for (int pid : serving_pids(home))
        if (!process_gone(pid)) live.push_back(pid);
    return live;
}

// Ready, handed over to the server's page, one server left running.
inline void check_on_a_working_server(const ShellHome& home, const shell::SharedRef& shared,
                                      const std::string& drill) {
    if (!CHECK(wait_ready(shared, 150s), drill + ": never ready again: " + shared_snapshot(shared).dump()))
        return;
    CHECK(wait_page(server_origin(home.port)), drill + ": no hand-over: " + page_href());
    const auto live = live_servers(home);
    CHECK(live.size() == 1 && live.front() == static_cast<int>(shell::CHILD_PID.load()),
          drill + ": servers left running " + Json(live).dump());
}

// Lines of the shell's own in the log file.
inline std::vector<std::string> shell_log_lines(const ShellHome& home) {
    std::vector<std::string> lines;
    std::istringstream log(read_file(home.log_path));
    for (std::string line; std::getline(log, line);)
        if (line.starts_with("[shell] ")) lines.push_back(line);
    return lines;
}

// The whole shell in this (child) process: the entry's wiring with the
// environment of `home`; `scenario` runs on its own thread and the process
// ends after it, with every server the shell started.
// `seams` replace the setup hook's own (the watchdog's start among them).
[[noreturn]] inline void run_shell(const ShellHome& home,
                                   std::function<void(const shell::SharedRef&)> scenario,
                                   const shell::SetupSeams& seams = shell::real_setup_seams()) {
    const std::uint16_t port = shell::server_port();
    shell::SharedRef shared = shell::make_shared_state(port);
    fw::AppBuilder builder = shell::configure_app(shared, port, seams);
    auto built = builder.build(config::build_app_context(config::asset_table()));
    if (auto* error = std::get_if<std::string>(&built)) {
        report("FAIL the shell did not build: " + *error);
        _exit(1);
    }
    start_scenario([home, shared, scenario = std::move(scenario)] {
        try {
            if (CHECK(wait_until([] { return on_main([] { return window_titled(SHELL_TITLE) != nullptr; }); }),
                      "the main window never showed"))
                scenario(shared);
        } catch (const std::exception& e) {
            report(std::string("FAIL exception: ") + e.what());
        }
        end_marked_processes(home);
        report("end");
        _exit(0);
    });
    std::get<fw::App>(built).run(
        [](const fw::AppHandle& app, fw::RunEvent& event) { shell::on_run_event(app, event); });
}

// ---- parent side ----------------------------------------------------------------

// Runs the shell with the scenario in a child process, in a HOME of its own;
// every process the shell started is ended and the HOME removed afterwards.
inline ChildResult run_shell_scenario(std::function<void(ShellHome&)> prepare,
                                      std::function<void(const ShellHome&, const shell::SharedRef&)> scenario,
                                      std::chrono::seconds limit = 300s,
                                      const shell::SetupSeams& seams = shell::real_setup_seams()) {
    // A child makes no HOME: it runs in its parent's.
    ShellHome home = in_child_role() ? ShellHome{} : make_home();
    auto result = run_in_child(
        [&] {
            home = home_from_parent();
            set_shell_env(home);
            if (prepare) prepare(home);
            home.browser = install_recording_handler(home.root, "tw-browser",
                                                     {"x-scheme-handler/http", "x-scheme-handler/https"},
                                                     "%u", home.browser_launches);
            run_shell(home, [&home, &scenario](const shell::SharedRef& shared) { scenario(home, shared); },
                      seams);
        },
        {}, limit, home_handed_down(home));
    if (in_child_role()) return result;  // a call before the child's own
    if (result.timed_out) {
        result.stderr_text += "\n---- shell log ----\n" + read_file(home.log_path);
        result.stderr_text += "\n---- server journal ----\n" + read_file(home.journal);
    }
    end_marked_processes(home);
    if (!std::getenv("TW_KEEP_HOME")) remove_home(home);
    return result;
}

inline std::vector<std::string> failures(const ChildResult& result) {
    std::vector<std::string> found;
    for (const auto& line : result.lines)
        if (line.starts_with("FAIL") || line.starts_with("exception")) found.push_back(line);
    return found;
}

#define EXPECT_SCENARIO_PASSED(result)                                                  \
    do {                                                                                \
        EXPECT_FALSE((result).timed_out) << (result).stderr_text;                       \
        EXPECT_TRUE((result).has("end"))                                                \
            << "exit " << (result).exit_status << " " << ((result).timed_out ? "" : (result).stderr_text); \
        for (const auto& failure : ::tw::test::failures(result)) ADD_FAILURE() << failure; \
    } while (0)

}  // namespace tw::test
