// The floor the shell is measured against: a bare GTK window with one web view
// and nothing else.
//   baseline_window            the start page from a custom scheme; prints the
//                              first load's end, then exits
//   baseline_window --bridge   the same, then 1,000 round trips through a bare
//                              script-message handler; prints them, then exits
//   baseline_window URL        shows an http page and stays (idle cost)
// Every milestone is printed as "EVENT name <CLOCK_MONOTONIC ns> <CLOCK_REALTIME ns>".
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "stamps.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/assets.hpp"

namespace {

using bench::ARRIVALS;
using bench::gaps_in_microseconds;
using bench::stamp;
using bench::clock_ns;

constexpr const char* SCHEME = "twbase";
constexpr const char* PAGE_URL = "twbase://shell/index.html";
constexpr const char* HANDLER = "bench";
constexpr guint SETTLE_MS = 2000;
// About as long as the shell's status reply.
constexpr const char* REPLY_JSON =
    R"({"ready":false,"first_run":false,"setup_code":"","code_path":"","hw_line":"",)"
    R"("error":"","phase":"","stopped":false,"restarts":0,"port":8877,"open_url":"",)"
    R"("log_path":""})";

// The same loop the shell probe runs, against the bare handler.
constexpr const char* ROUND_TRIPS_JS = R"JS(
const a = performance.now();
for (let i = 0; i < 1000; i++)
  JSON.parse(await window.webkit.messageHandlers.bench.postMessage('status'));
return String(performance.now() - a);
)JS";


enum class Mode { Page, Bridge, Watch };
Mode MODE = Mode::Page;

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
    ARRIVALS.push_back(clock_ns(CLOCK_MONOTONIC));
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), REPLY_JSON);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

void round_trips_done(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::fprintf(stderr, "baseline_window: round trips failed: %s\n", error->message);
        std::fflush(stderr);
        _exit(1);
    }
    stamp("round_trips", std::string(jsc_value_to_string(value)) + " " + gaps_in_microseconds());
    _exit(0);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    static bool seen = false;
    if (seen) return;
    seen = true;
    stamp("load_finished");
    if (MODE == Mode::Page) _exit(0);
    // As in the shell probe: the round trips wait until the page has settled.
    if (MODE == Mode::Bridge)
        g_timeout_add_once(SETTLE_MS, [](gpointer data) {
            webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(data), ROUND_TRIPS_JS, -1,
                                                           nullptr, nullptr, nullptr, nullptr,
                                                           round_trips_done, nullptr);
        }, view);
}

}  // namespace

int main(int argc, char** argv) {
    const char* url = PAGE_URL;
    if (argc > 1 && std::strcmp(argv[1], "--bridge") == 0) {
        MODE = Mode::Bridge;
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
    if (MODE == Mode::Bridge) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
        g_signal_connect(content, "script-message-with-reply-received::bench",
                         G_CALLBACK(answer_message), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER,
                                                                                nullptr);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
