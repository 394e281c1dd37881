// The real shell wiring (configure_app, the generated context, the real setup and
// run handler) with time stamps around the milestones the benchmarks need.
// Must sit in the bundle's MacOS folder, like the shell, to find Resources.
//   shell_probe startup   exits once the start page has finished loading and
//                         the first `status` reply went out
//   shell_probe watch     stamps every page load and `status` reply, and the
//                         start page's start by the page's own clock; runs on
//   shell_probe bridge    no watchdog (the start page never hands over); once
//                         the page has settled, 1,000 `status` calls from it
// Every milestone is printed as "EVENT name <CLOCK_MONOTONIC ns> <CLOCK_REALTIME ns> [detail]".
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "stamps.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "config/app_context.hpp"
#include "config/assets.hpp"
#include "framework/app.hpp"
#include "shell/commands.hpp"
#include "shell/entry.hpp"
#include "shell/port.hpp"
#include "shell/run_events.hpp"
#include "shell/setup.hpp"
#include "shell/state.hpp"

namespace {

using bench::stamp;

enum class Mode { Startup, Watch, Bridge };
Mode MODE = Mode::Startup;

bool is_start_page(const std::string& url) { return url.rfind("twapp://", 0) == 0; }

WebKitWebView* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// Main thread only: the page-load hook and the first reply both run there.
WebKitWebView* main_view() {
    GList* windows = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* w = windows; w && !view; w = w->next) view = find_view(GTK_WIDGET(w->data));
    g_list_free(windows);
    if (!view) {
        std::fprintf(stderr, "shell_probe: no web view found\n");
        _exit(1);
    }
    return view;
}

// The start page's script runs last in its body: the parser's end, on the
// page's own clock, dates the page's start (its arrival timer's base).
void stamp_page_start(WebKitWebView* view) {
    constexpr const char* JS =
        "String(performance.timeOrigin + performance.getEntriesByType('navigation')[0].domInteractive)";
    webkit_web_view_evaluate_javascript(
        view, JS, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (!value) return;
            gchar* epoch_ms = jsc_value_to_string(value);
            stamp("page_start", epoch_ms);
            g_free(epoch_ms);
            g_object_unref(value);
        },
        nullptr);
}

// The first paint: the start page finished loading and answered its first status.
struct FirstPaint {
    bool loaded = false;
    bool answered = false;
    bool reached = false;
};
FirstPaint FIRST_PAINT;

void first_paint_progress() {
    if (FIRST_PAINT.reached || !FIRST_PAINT.loaded || !FIRST_PAINT.answered) return;
    FIRST_PAINT.reached = true;
    stamp("first_paint");
    if (MODE == Mode::Startup) _exit(0);
    // The round trips wait until the page's intro has settled.
    if (MODE == Mode::Bridge)
        g_timeout_add_once(bench::SETTLE_MS, [](gpointer) { bench::start_round_trips(main_view(), "shell_probe"); },
                           nullptr);
}

void on_main_thread(void (*task)(void*), void* data) {
    g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
        auto* pair = static_cast<std::pair<void (*)(void*), void*>*>(p);
        pair->first(pair->second);
        delete pair;
        return G_SOURCE_REMOVE;
    }, new std::pair<void (*)(void*), void*>(task, data));
}

// The setup context as the framework hands it, with the main window's page
// loads stamped before the shell's own hook sees them.
class StampingSetup : public tw::fw::SetupContext {
public:
    explicit StampingSetup(tw::fw::SetupContext& inner) : inner_(inner) {}
    const tw::fw::AppHandle& handle() const override { return inner_.handle(); }
    std::variant<tw::fw::WindowBuilt, std::string> build_window(
        const tw::fw::WindowConfig& config) override {
        tw::fw::WindowConfig stamped = config;
        stamped.on_page_load = [hook = config.on_page_load](
                                   const tw::fw::AppHandle& app, const std::string& label,
                                   const std::string& url, tw::fw::PageLoadEvent event) {
            if (MODE == Mode::Watch)
                stamp(event == tw::fw::PageLoadEvent::Finished ? "load_finished" : "load_started",
                      url);
            if (event == tw::fw::PageLoadEvent::Finished) {
                if (is_start_page(url) && !FIRST_PAINT.loaded) {
                    FIRST_PAINT.loaded = true;
                    first_paint_progress();
                    if (MODE != Mode::Startup) {
                        WebKitWebView* view = main_view();
                        bench::report_web_process_end(view, "shell_probe");
                        if (MODE == Mode::Watch) stamp_page_start(view);
                    }
                }
            }
            if (hook) hook(app, label, url, event);
        };
        return inner_.build_window(stamped);
    }

private:
    tw::fw::SetupContext& inner_;
};

const tw::shell::SetupSeams& probe_seams() {
    if (MODE != Mode::Bridge) return tw::shell::real_setup_seams();
    static const tw::shell::SetupSeams without_watchdog{
        tw::shell::real_setup_seams().app_handle, tw::shell::real_setup_seams().start_url,
        [](tw::shell::SharedRef, tw::shell::SharedRef, std::uint16_t) {}};
    return without_watchdog;
}

bool stamp_this_status() {
    static std::atomic<bool> first_done{false};
    if (MODE == Mode::Watch) return true;
    return !first_done.exchange(true);
}

void note_status_reply(const std::string& json) {
    const bool ready = json.find("\"ready\":true") != std::string::npos;
    if (MODE == Mode::Watch) stamp("status_reply", ready ? "ready" : "waiting");
    on_main_thread([](void*) {
        if (FIRST_PAINT.answered) return;
        FIRST_PAINT.answered = true;
        first_paint_progress();
    }, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tw;
    const std::string mode = argc > 1 ? argv[1] : "startup";
    if (mode == "watch") MODE = Mode::Watch;
    else if (mode == "bridge") MODE = Mode::Bridge;
    else if (mode != "startup") {
        std::fprintf(stderr, "usage: shell_probe [startup|watch|bridge]\n");
        return 2;
    }

    const std::uint16_t port = shell::server_port();
    shell::SharedRef shared = shell::make_shared_state(port);
    fw::AppBuilder builder = shell::configure_app(shared, port);
    if (MODE == Mode::Bridge) bench::stamp_arrivals_at_the_handler();
    builder.on_page_command([](fw::PageCall& call) {
        if (call.command == "status" && stamp_this_status()) {
            call.resolve = [resolve = std::move(call.resolve)](const std::string& json) {
                note_status_reply(json);
                resolve(json);
            };
        }
        return shell::dispatch_command(call);
    });
    builder.setup([shared, port](fw::SetupContext& app) {
        StampingSetup stamped(app);
        return shell::setup_app(stamped, shared, shared, shared, port, probe_seams());
    });

    auto built = builder.build(config::build_app_context(config::asset_table()));
    if (auto* error = std::get_if<std::string>(&built)) {
        std::fprintf(stderr, "shell_probe: %s\n", error->c_str());
        return 1;
    }
    std::get<fw::App>(built).run(
        [](const fw::AppHandle& app, fw::RunEvent& event) { shell::on_run_event(app, event); });
}
