// The floor the shell is measured against: a bare GTK window with one web view
// and nothing else.
//   baseline_window                  the start page from a custom scheme; prints
//                                    the first load's end, then exits
//   baseline_window --bridge         the same page with a bare script-message
//                                    handler as its bridge: it polls as in the
//                                    shell; once settled, 1,000 round trips
//   baseline_window --bridge-relay   the same, the bare handler reached through
//                                    the shell's own page script and
//                                    isolated-world relay: the isolation's price
//   baseline_window URL              shows an http page and stays (idle cost)
// Every milestone is printed as "EVENT name <CLOCK_MONOTONIC ns> <CLOCK_REALTIME ns>".
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "stamps.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/assets.hpp"
#include "framework/page_scripts.hpp"
#include "shell/commands.hpp"
#include "shell/port.hpp"

namespace {

using bench::stamp;

constexpr const char* SCHEME = "twbase";
constexpr const char* PAGE_URL = "twbase://shell/index.html";
constexpr const char* HANDLER = "bench";
// The page's bridge when the bare handler is reached directly: what the shell's
// page script gives the page, without the relay.
constexpr const char* DIRECT_BRIDGE_JS = R"JS(
window.__BRIDGE__ = {
  invoke: (name) => window.webkit.messageHandlers.bench.postMessage(String(name)).then(JSON.parse)
};
)JS";

enum class Mode { Page, Bridge, BridgeRelay, Watch };
Mode MODE = Mode::Page;

// The shell's reply at the same moment: its start-up state, so the page shows
// the same phase and polls the same way.
const std::string& reply_json() {
    static const std::string json =
        tw::shell::status_reply_json(tw::shell::make_shared_state(tw::shell::server_port()));
    return json;
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const auto page = tw::config::asset_table().get("/index.html");
    const std::string body = page ? *page : std::string();
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean answer_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), reply_json().c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
    const std::string text(source);
    const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    const auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), frames, when, world, nullptr, nullptr)
              : webkit_user_script_new(text.c_str(), frames, when, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// The handler, and the page's way to it, for either bridge mode.
void add_bridge(WebKitUserContentManager* content) {
    const bool relay = MODE == Mode::BridgeRelay;
    const char* handler = relay ? tw::fw::BRIDGE_HANDLER : HANDLER;
    const char* world = relay ? tw::fw::BRIDGE_WORLD : nullptr;
    const std::string signal = std::string("script-message-with-reply-received::") + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(answer_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler, world);
    if (relay) {
        add_script(content, tw::fw::page_scripts().front(), nullptr);
        add_script(content, tw::fw::bridge_relay_script(), world);
    } else {
        add_script(content, DIRECT_BRIDGE_JS, nullptr);
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    static bool seen = false;
    if (seen) return;
    seen = true;
    stamp("load_finished");
    if (MODE == Mode::Page) _exit(0);
    // As in the shell probe: the round trips wait until the page has settled.
    if (MODE == Mode::Bridge || MODE == Mode::BridgeRelay)
        g_timeout_add_once(bench::SETTLE_MS, [](gpointer data) {
            bench::start_round_trips(WEBKIT_WEB_VIEW(data), "baseline_window");
        }, view);
}

}  // namespace

int main(int argc, char** argv) {
    const char* url = PAGE_URL;
    if (argc > 1 && std::strcmp(argv[1], "--bridge") == 0) {
        MODE = Mode::Bridge;
    } else if (argc > 1 && std::strcmp(argv[1], "--bridge-relay") == 0) {
        MODE = Mode::BridgeRelay;
    } else if (argc > 1) {
        MODE = Mode::Watch;
        url = argv[1];
    }
    gtk_init(&argc, &argv);
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), SCHEME, serve_page,
                                           nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
    GtkWidget* view = webkit_web_view_new();
    if (MODE == Mode::Bridge || MODE == Mode::BridgeRelay) {
        bench::stamp_arrivals_at_the_handler();
        add_bridge(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)));
    }
    bench::report_web_process_end(WEBKIT_WEB_VIEW(view), "baseline_window");
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
