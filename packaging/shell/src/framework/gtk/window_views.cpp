#include "framework/gtk/window_views.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "framework/access.hpp"
#include "framework/burst_limit.hpp"
#include "framework/departure.hpp"
#include "framework/gtk/shared_signal.hpp"
#include "framework/page_scripts.hpp"

namespace tw::fw::gtk {

namespace {

// A departure whose spares' web processes keep ending is given up after this many spares.
constexpr int SPARES_PER_DEPARTURE = 3;
// The shown view's page is loaded again after its web process ended, unless
// it ended this often within the span: then the page is reported as failed.
constexpr int SHOWN_ENDS_LIMIT = 3;
constexpr std::chrono::minutes SHOWN_ENDS_SPAN{1};
// A page that keeps ending is still loaded again, after this pause: the window
// is never left blank for good, and a navigation asked for meanwhile goes first.
constexpr guint KEEPS_ENDING_PAUSE_S = 5;

struct Views {
    ViewSetup setup;
    GtkWindow* window = nullptr;
    // Held, not in the window: a view on a blank page, so that its web process
    // is up before the window leaves our origin; then the view it leaves in.
    WebKitWebView* spare = nullptr;
    bool spare_loaded = false;  // the blank page has loaded
    std::string leaving_for;    // the address the window leaves for, once it does
    bool sent = false;          // the spare was told to go there
    bool start_reported = false;  // the departure's "started" went to the hook
    int spares_ended = 0;       // spares of this departure whose web process ended
    std::string spare_failure;  // why the spare's load failed
    guint departure_deadline = 0;  // the timer that gives the departure up
    bool showing_own = false;   // the shown view's committed page is at our own origin
    std::string shown_committed;  // the shown view's last committed address
    unsigned shown_starts = 0;  // loads the shown view has started, or the shell asked of it
    BurstLimit shown_ends{SHOWN_ENDS_LIMIT, SHOWN_ENDS_SPAN};
    bool closing = false;       // the window is being destroyed
};
using ViewsRef = std::shared_ptr<Views>;

Views& views_of(gpointer data) { return *shared_of<Views>(data); }

WebKitWebView* shown(const Views& views) { return views.setup.runtime->find_view(views.setup.label); }

void destroy_view(WebKitWebView* view) {
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
}

// Ends a held view and its web process.
void drop(WebKitWebView*& view) {
    if (view) destroy_view(std::exchange(view, nullptr));
}

void report(const Views& views, PageLoadEvent event, const std::string& url) {
    if (!views.setup.on_page_load) return;
    AppHandle app = views.setup.runtime->handle();
    call_guarded("page-load hook",
                 [&] { views.setup.on_page_load(app, views.setup.label, url, event); });
}

void report_failure(const Views& views, const std::string& url, const std::string& reason) {
    if (!views.setup.on_page_failure) return;
    AppHandle app = views.setup.runtime->handle();
    call_guarded("page-failure hook",
                 [&] { views.setup.on_page_failure(app, views.setup.label, url, reason); });
}

std::string uri_of(WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// What a failed load's error means to a user.
std::string plain_reason(const GError* error) {
    if (!error) return "the page did not load";
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return "the server sent a file to download instead of a page";
    return error->message;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error, gpointer data);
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
    connect_shared(view, "load-failed", on_load_failed, views);
    connect_shared(view, "decide-policy", on_decide_policy, views);
    connect_shared(view, "web-process-terminated", on_process_ended, views);
    return view;
}

void prepare_spare(const ViewsRef& views) {
    views->spare = make_view(views);
    webkit_web_view_load_uri(views->spare, "about:blank");
}

void clear_departure(Views& views) {
    if (views.departure_deadline) g_source_remove(std::exchange(views.departure_deadline, 0));
    views.leaving_for.clear();
    views.sent = views.start_reported = false;
    views.spares_ended = 0;
    views.spare_failure.clear();
}

void drop_spare(Views& views) {
    drop(views.spare);
    views.spare_loaded = false;
    clear_departure(views);
}

// From the spare's own signals: WebKit still works on the view during them,
// so it is ended after; a next spare is prepared then when asked for.
void drop_spare_later(const ViewsRef& views, bool prepare_next) {
    WebKitWebView* held = std::exchange(views->spare, nullptr);
    views->spare_loaded = views->sent = false;
    views->spare_failure.clear();
    views->setup.runtime->post([views, held, prepare_next] {
        if (held) destroy_view(held);
        if (prepare_next && !views->spare && !views->closing) prepare_spare(views);
    });
}

// A departure that the window gives up for another load: its "started" gets its "finished".
void abandon_departure(Views& views) {
    const bool started = views.start_reported;
    const std::string url = views.leaving_for;
    drop_spare(views);
    if (started) report(views, PageLoadEvent::Finished, url);
}

// A departure that cannot arrive: the window stays on its page, as a view
// whose load failed in place would, and the hooks hear where it failed and why.
void fail_departure(const ViewsRef& views, const std::string& reason) {
    const std::string url = views->leaving_for;
    drop_spare_later(views, views->showing_own);
    clear_departure(*views);
    report_failure(*views, url, reason);
    report(*views, PageLoadEvent::Finished, url);
}

std::string plain_seconds(std::chrono::milliseconds span) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(span).count();
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// A server that never answers would otherwise hold the window on our page,
// fading, for good.
gboolean on_departure_overdue(gpointer data) {
    const ViewsRef views = *static_cast<ViewsRef*>(data);
    views->departure_deadline = 0;  // this source ends on return
    WebKitWebView* late = views->spare ? WEBKIT_WEB_VIEW(g_object_ref(views->spare)) : nullptr;
    fail_departure(views, "the server did not send the page within " +
                              plain_seconds(views->setup.departure_limit));
    // Once the spare is out of the departure, so that its cancelled load is not taken for another failure.
    if (late) {
        webkit_web_view_stop_loading(late);
        g_object_unref(late);
    }
    return G_SOURCE_REMOVE;
}

void arm_departure_deadline(const ViewsRef& views) {
    if (views->departure_deadline) g_source_remove(views->departure_deadline);
    views->departure_deadline = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(views->setup.departure_limit.count()),
        on_departure_overdue, new ViewsRef(views),
        [](gpointer data) { delete static_cast<ViewsRef*>(data); });
}

// The status of the answer that the view committed, when it is a server error.
// Any other answer, a 4xx included, is the server's own page to show.
std::optional<std::string> server_error(WebKitWebView* view) {
    WebKitWebResource* page = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = page ? webkit_web_resource_get_response(page) : nullptr;
    const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
    if (status < 500) return std::nullopt;
    return "the server answered " + std::to_string(status) + " " + soup_status_get_phrase(status);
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
    views.shown_ends = BurstLimit{SHOWN_ENDS_LIMIT, SHOWN_ENDS_SPAN};
    if (old) gtk_widget_destroy(GTK_WIDGET(old));
    gtk_container_add(GTK_CONTAINER(views.window), GTK_WIDGET(next));
    gtk_widget_show(GTK_WIDGET(next));
    gtk_widget_grab_focus(GTK_WIDGET(next));
    g_object_unref(next);  // the window holds it now
}

void leave_own_origin(const ViewsRef& views, const std::string& url) {
    if (views->sent) abandon_departure(*views);  // an earlier departure is under way: start afresh
    if (!views->spare) prepare_spare(views);
    views->leaving_for = url;
    arm_departure_deadline(views);
    if (views->spare_loaded) send_spare(*views);
}

// A load the shell asks for goes first: a departure under way ends before it,
// so that no spare can commit over it, and one still being decided is dropped.
void navigate_shown(const ViewsRef& views, const std::string& url) {
    WebKitWebView* view = shown(*views);
    if (!view || views->closing) return;
    ++views->shown_starts;
    if (!views->leaving_for.empty()) abandon_departure(*views);
    webkit_web_view_load_uri(view, url.c_str());
}

// Returns true when the event is done with; a commit goes on as the shown view's.
bool on_spare_load(const ViewsRef& ref, WebKitLoadEvent event) {
    Views& views = *ref;
    if (!views.sent) {
        if (event != WEBKIT_LOAD_FINISHED) return true;
        views.spare_loaded = true;
        if (!views.leaving_for.empty()) send_spare(views);
        return true;
    }
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            // A spare that replaces one whose web process ended goes on with the same departure.
            if (!views.start_reported) {
                views.start_reported = true;
                report(views, PageLoadEvent::Started, views.leaving_for);
            }
            return true;
        case WEBKIT_LOAD_FINISHED:
            // Finished before it committed: the load failed.
            fail_departure(ref, views.spare_failure.empty() ? plain_reason(nullptr)
                                                            : views.spare_failure);
            return true;
        case WEBKIT_LOAD_COMMITTED:
            if (auto error = server_error(views.spare)) {
                fail_departure(ref, *error);
                return true;
            }
            take_over(views);
            return false;
        default:
            return true;
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& ref = shared_of<Views>(data);
    Views& views = *ref;
    if (view == views.spare && on_spare_load(ref, event)) return;
    if (view != shown(views)) return;
    const std::string url = uri_of(view);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            ++views.shown_starts;
            if (!views.leaving_for.empty()) abandon_departure(views);  // the window goes elsewhere first
            report(views, PageLoadEvent::Started, url);
            break;
        case WEBKIT_LOAD_COMMITTED:
            views.shown_committed = url;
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

// WebKit loads its own error page after a failed load, and that load can win
// over a navigation asked for meanwhile (a recovery's way back to the start
// page), leaving the window on the error page. The page stays as it was.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    Views& views = views_of(data);
    if (view == views.spare && views.sent) views.spare_failure = plain_reason(error);
    return TRUE;
}

// A navigation of the shown own page to the web, waiting for the answer to
// whether the page has frames.
struct Departure {
    ViewsRef views;
    WebKitWebView* view;  // held
    WebKitPolicyDecision* decision;  // held
    std::string url;
    unsigned starts;  // the view's load starts when the navigation was asked for
};

void decide_departure(GObject*, GAsyncResult* result, gpointer data) {
    auto* departure = static_cast<Departure*>(data);
    JSCValue* frames = webkit_web_view_evaluate_javascript_finish(departure->view, result, nullptr);
    Views& views = *departure->views;
    std::optional<int> frame_count;
    if (frames && jsc_value_is_number(frames)) frame_count = jsc_value_to_int32(frames);
    switch (judge_departure({departure->view == shown(views), departure->starts,
                             views.shown_starts, views.showing_own, frame_count})) {
        case DepartureVerdict::Leave:
            webkit_policy_decision_ignore(departure->decision);
            leave_own_origin(departure->views, departure->url);
            break;
        case DepartureVerdict::InPlace:
            webkit_policy_decision_use(departure->decision);
            break;
        case DepartureVerdict::Drop:
            webkit_policy_decision_ignore(departure->decision);
            break;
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
    auto* departure = new Departure{views, view, decision, uri, views->shown_starts};
    g_object_ref(view);
    g_object_ref(decision);
    webkit_web_view_evaluate_javascript(view, "window.length", -1, BRIDGE_WORLD, nullptr, nullptr,
                                        decide_departure, departure);
    return TRUE;
}

// The spare is given up at once, so that a departure never goes to a dead
// view; one under way goes on in a new spare, a few times at most.
void spare_ended(const ViewsRef& views) {
    const bool departing = !views->leaving_for.empty();
    const bool again = departing && ++views->spares_ended < SPARES_PER_DEPARTURE;
    drop_spare_later(views, again);
    if (departing && !again) fail_departure(views, "the page's web process ended");
}

struct Reload {
    ViewsRef views;
    WebKitWebView* view;  // held
    std::string url;
    unsigned starts;  // the view's load starts when the reload was planned
};

// Reloading the current history item keeps the history as it was; a view
// that never committed a page has none, and loads the address instead.
void reload_page(WebKitWebView* view, const std::string& url) {
    if (webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view)))
        webkit_web_view_reload(view);
    else
        webkit_web_view_load_uri(view, url.c_str());
}

gboolean run_reload(gpointer data) {
    std::unique_ptr<Reload> reload(static_cast<Reload*>(data));
    const Views& views = *reload->views;
    // A load started or asked for meanwhile (the shell's way back) replaces the page anyway.
    if (reload->view == shown(views) && !views.closing && views.shown_starts == reload->starts)
        reload_page(reload->view, reload->url);
    g_object_unref(reload->view);
    return G_SOURCE_REMOVE;
}

// The shown page is loaded again in a new web process, from its last
// committed address; when it keeps ending, it is reported and loaded again
// only after a pause.
void shown_ended(const ViewsRef& views, WebKitWebView* view) {
    const std::string url = views->shown_committed.empty() ? uri_of(view) : views->shown_committed;
    const bool keeps_ending = views->shown_ends.note(BurstLimit::Clock::now());
    if (keeps_ending)
        report_failure(*views, url,
                       "its web process ended " + std::to_string(SHOWN_ENDS_LIMIT) +
                           " times within a minute");
    // After the signal, as WebKit still works on the view during it.
    g_object_ref(view);
    auto* reload = new Reload{views, view, url, views->shown_starts};
    if (keeps_ending)
        g_timeout_add_seconds(KEEPS_ENDING_PAUSE_S, run_reload, reload);
    else
        g_idle_add_full(G_PRIORITY_DEFAULT, run_reload, reload, nullptr);
}

void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    const auto& views = shared_of<Views>(data);
    if (views->closing || views->setup.runtime->exiting()) return;
    if (view == views->spare)
        spare_ended(views);
    else if (view == shown(*views))
        shown_ended(views, view);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    Views& views = views_of(data);
    views.closing = true;
    drop_spare(views);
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
    views->setup.runtime->add_window(
        views->setup.label, window, view,
        [weak = std::weak_ptr<Views>(views)](const std::string& address) {
            if (auto held = weak.lock()) navigate_shown(held, address);
        });
    webkit_web_view_load_uri(view, url.c_str());
    return view;
}

}  // namespace tw::fw::gtk
