#include "framework/gtk/window_views.hpp"

#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "framework/access.hpp"
#include "framework/gtk/shared_signal.hpp"
#include "framework/page_scripts.hpp"

namespace tw::fw::gtk {

namespace {

struct Views {
    ViewSetup setup;
    GtkWindow* window = nullptr;
    // Held, not in the window: a view on a blank page, so that its web process
    // is up before the window leaves our origin; then the view it leaves in.
    WebKitWebView* spare = nullptr;
    bool spare_loaded = false;  // the blank page has loaded
    std::string leaving_for;    // the address the window leaves for, once it does
    bool sent = false;          // the spare was told to go there
    bool showing_own = false;   // the shown view's committed page is at our own origin
};
using ViewsRef = std::shared_ptr<Views>;

Views& views_of(gpointer data) { return *shared_of<Views>(data); }

WebKitWebView* shown(const Views& views) { return views.setup.runtime->find_view(views.setup.label); }

// Ends a held view and its web process.
void drop(WebKitWebView*& view) {
    if (!view) return;
    WebKitWebView* held = std::exchange(view, nullptr);
    gtk_widget_destroy(GTK_WIDGET(held));
    g_object_unref(held);
}

void report(const Views& views, PageLoadEvent event, const std::string& url) {
    if (!views.setup.on_page_load) return;
    AppHandle app = views.setup.runtime->handle();
    call_guarded("page-load hook",
                 [&] { views.setup.on_page_load(app, views.setup.label, url, event); });
}

std::string uri_of(WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// WebKit loads its own error page after a failed load, and that load can win
// over a navigation asked for meanwhile (a recovery's way back to the start
// page), leaving the window on the error page. The page stays as it was.
gboolean keep_page_on_failed_load(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data);
void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data);

void add_init_scripts(WebKitWebView* view, const std::vector<std::string>& scripts) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    for (const auto& source : scripts) {
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
}

// A held view with everything the window's pages rely on. A view of its own
// (no related view) gets a web process of its own at its first load.
WebKitWebView* make_view(const ViewsRef& views) {
    const ViewSetup& setup = views->setup;
    auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
    const Rgba& colour = setup.background;
    GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
    attach_bridge(view, setup.label, setup.bridge);
    add_init_scripts(view, setup.init_scripts);
    connect_shared(view, "load-changed", on_load_changed, views);
    connect_shared(view, "decide-policy", on_decide_policy, views);
    connect_shared(view, "web-process-terminated", on_process_ended, views);
    g_signal_connect(view, "load-failed", G_CALLBACK(keep_page_on_failed_load), nullptr);
    return view;
}

void prepare_spare(const ViewsRef& views) {
    views->spare = make_view(views);
    webkit_web_view_load_uri(views->spare, "about:blank");
}

void drop_spare(Views& views) {
    drop(views.spare);
    views.spare_loaded = views.sent = false;
    views.leaving_for.clear();
}

// Replacing the blank page leaves it no history entry: Back stays off.
void send_spare(Views& views) {
    views.sent = true;
    const std::string script = "location.replace(" + nlohmann::json(views.leaving_for).dump() + ")";
    webkit_web_view_evaluate_javascript(views.spare, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// The spare committed the page the window leaves for: it takes the shown view's place.
void take_over(Views& views) {
    WebKitWebView* next = std::exchange(views.spare, nullptr);
    drop_spare(views);  // nothing left to drop: the departure's state only
    WebKitWebView* old = shown(views);
    views.setup.runtime->replace_view(views.setup.label, next);
    if (old) gtk_widget_destroy(GTK_WIDGET(old));
    gtk_container_add(GTK_CONTAINER(views.window), GTK_WIDGET(next));
    gtk_widget_show(GTK_WIDGET(next));
    gtk_widget_grab_focus(GTK_WIDGET(next));
    g_object_unref(next);  // the window holds it now
}

void leave_own_origin(const ViewsRef& views, const std::string& url) {
    if (views->sent) drop_spare(*views);  // an earlier departure is under way: start afresh
    if (!views->spare) prepare_spare(views);
    views->leaving_for = url;
    if (views->spare_loaded) send_spare(*views);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& ref = shared_of<Views>(data);
    Views& views = *ref;
    if (view == views.spare && !views.sent) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        views.spare_loaded = true;
        if (!views.leaving_for.empty()) send_spare(views);
        return;
    }
    if (view == views.spare) {
        if (event == WEBKIT_LOAD_STARTED) report(views, PageLoadEvent::Started, views.leaving_for);
        if (event == WEBKIT_LOAD_FINISHED) {
            // Finished before it committed: the load failed and the window
            // stays on its page, as a view that failed in place would.
            report(views, PageLoadEvent::Finished, uri_of(shown(views)));
            // WebKit still works on the view during the signal.
            views.setup.runtime->post([ref, view] {
                if (view != ref->spare) return;
                drop_spare(*ref);
                if (ref->showing_own) prepare_spare(ref);
            });
            return;
        }
        if (event != WEBKIT_LOAD_COMMITTED) return;
        take_over(views);
    }
    if (view != shown(views)) return;
    const std::string url = uri_of(view);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            if (!views.leaving_for.empty()) drop_spare(views);  // the window goes elsewhere first
            report(views, PageLoadEvent::Started, url);
            break;
        case WEBKIT_LOAD_COMMITTED:
            views.showing_own = is_own_origin(url, OWN_SCHEME, OWN_HOST);
            if (!views.showing_own) drop_spare(views);
            break;
        case WEBKIT_LOAD_FINISHED:
            report(views, PageLoadEvent::Finished, url);
            if (views.showing_own && !views.spare) prepare_spare(ref);
            break;
        default:
            break;
    }
}

// A navigation of the shown own page to the web, waiting for the answer to
// whether the page has frames.
struct Departure {
    ViewsRef views;
    WebKitWebView* view;  // held
    WebKitPolicyDecision* decision;  // held
    std::string url;
};

void decide_departure(GObject*, GAsyncResult* result, gpointer data) {
    auto* departure = static_cast<Departure*>(data);
    JSCValue* frames = webkit_web_view_evaluate_javascript_finish(departure->view, result, nullptr);
    Views& views = *departure->views;
    const bool own_page_navigates = frames && jsc_value_is_number(frames) &&
                                    jsc_value_to_int32(frames) == 0 &&
                                    departure->view == shown(views) && views.showing_own;
    if (own_page_navigates) {
        webkit_policy_decision_ignore(departure->decision);
        leave_own_origin(departure->views, departure->url);
    } else {
        webkit_policy_decision_use(departure->decision);
    }
    if (frames) g_object_unref(frames);
    g_object_unref(departure->decision);
    g_object_unref(departure->view);
    delete departure;
}

bool is_web_address(const char* uri) {
    return g_str_has_prefix(uri, "http:") || g_str_has_prefix(uri, "https:");
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto& views = shared_of<Views>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || view != shown(*views) ||
        !views->showing_own)
        return FALSE;
    WebKitURIRequest* request = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    const gchar* uri = webkit_uri_request_get_uri(request);
    const gchar* method = webkit_uri_request_get_http_method(request);
    if (!uri || !is_web_address(uri) || (method && std::strcmp(method, "GET") != 0)) return FALSE;
    // The decision does not say which frame navigates. A page without frames
    // can only be navigating itself; with frames, the navigation stays here.
    auto* departure = new Departure{views, view, decision, uri};
    g_object_ref(view);
    g_object_ref(decision);
    webkit_web_view_evaluate_javascript(view, "window.length", -1, BRIDGE_WORLD, nullptr, nullptr,
                                        decide_departure, departure);
    return TRUE;
}

void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    const auto& views = shared_of<Views>(data);
    // The shown view is left as it is; the spare is given up, after the
    // signal, as WebKit still works on the view during it.
    if (view != views->spare) return;
    views->setup.runtime->post([views, view] {
        if (view == views->spare) drop_spare(*views);
    });
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    drop_spare(views_of(data));
}

}  // namespace

WebKitWebView* open_first_view(GtkWindow* window, ViewSetup setup, const std::string& url) {
    auto views = std::make_shared<Views>();
    views->setup = std::move(setup);
    views->window = window;
    connect_shared(window, "destroy", on_window_destroyed, views);
    WebKitWebView* view = make_view(views);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_object_unref(view);  // the window holds it now
    views->setup.runtime->add_window(views->setup.label, window, view);
    webkit_web_view_load_uri(view, url.c_str());
    return view;
}

}  // namespace tw::fw::gtk
