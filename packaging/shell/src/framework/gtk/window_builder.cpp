#include "framework/gtk/window_builder.hpp"

#include <array>
#include <charconv>

#include "framework/gtk/bridge.hpp"
#include "framework/gtk/icons.hpp"
#include "framework/gtk/own_scheme.hpp"
#include "framework/gtk/quit_triggers.hpp"

namespace tw::fw::gtk {

namespace {

// What the window's signal handlers need; each connection holds one reference.
struct WindowRecord {
    std::shared_ptr<Runtime> runtime;
    std::string label;
    PageLoadHook on_page_load;
    int width = 0, height = 0;  // last configured size, to report real resizes only
};
using RecordRef = std::shared_ptr<WindowRecord>;

WindowRecord& record_of(gpointer data) { return **static_cast<RecordRef*>(data); }

void release_record(gpointer data, GClosure*) { delete static_cast<RecordRef*>(data); }

template <class Callback>
void connect(gpointer instance, const char* signal, Callback callback, const RecordRef& record) {
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), new RecordRef(record),
                          release_record, GConnectFlags(0));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    WindowRecord& record = record_of(data);
    return record.runtime->deliver_close_requested(record.label) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    WindowRecord& record = record_of(data);
    record.runtime->forget_window(record.label);
    record.runtime->deliver_window_event(record.label, WindowEventKind::Destroyed);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    WindowRecord& record = record_of(data);
    record.runtime->deliver_window_event(record.label, WindowEventKind::Focused);
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    WindowRecord& record = record_of(data);
    if (event->width != record.width || event->height != record.height) {
        record.width = event->width;
        record.height = event->height;
        record.runtime->deliver_window_event(record.label, WindowEventKind::Resized);
    }
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
    WindowRecord& record = record_of(data);
    if (!record.on_page_load) return;
    PageLoadEvent event;
    if (load_event == WEBKIT_LOAD_STARTED)
        event = PageLoadEvent::Started;
    else if (load_event == WEBKIT_LOAD_FINISHED)
        event = PageLoadEvent::Finished;
    else
        return;
    const gchar* uri = webkit_web_view_get_uri(view);
    std::string url = uri ? uri : "";
    AppHandle app = record.runtime->handle();
    call_guarded("page-load hook", [&] { record.on_page_load(app, record.label, url, event); });
}

// WebKit loads its own error page after a failed load, and that load can win
// over a navigation asked for meanwhile (a recovery's way back to the start
// page), leaving the window on the error page. The page stays as it was.
gboolean keep_page_on_failed_load(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
    return TRUE;
}

// "0.502" for 128: CSS wants a fraction, and the C locale may not be in force.
std::string css_alpha(std::uint8_t alpha) {
    std::array<char, 32> text{};
    auto end = std::to_chars(text.data(), text.data() + text.size(), alpha / 255.0,
                             std::chars_format::fixed, 3).ptr;
    return std::string(text.data(), end);
}

void paint_background(GtkWidget* window, WebKitWebView* view, const Rgba& colour) {
    std::string css = "window { background-color: rgba(" + std::to_string(colour.r) + "," +
                      std::to_string(colour.g) + "," + std::to_string(colour.b) + "," +
                      css_alpha(colour.a) + "); }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
}

void shape_window(GtkWindow* window, const WindowConfig& config, const Context& context) {
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = pixbuf_from_rgba(context.window_icon)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
}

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

std::shared_ptr<BridgeHost> bridge_host(const std::shared_ptr<Runtime>& runtime) {
    auto host = std::make_shared<BridgeHost>();
    host->context = &runtime->context();
    host->handle = runtime->handle();
    host->command_handler = runtime->handlers().command_handler;
    host->modules = runtime->handlers().modules;
    std::weak_ptr<Runtime> weak = runtime;
    host->request_close = [weak](const std::string& label) {
        if (auto runtime = weak.lock())
            runtime->post([weak, label] {
                if (auto runtime = weak.lock()) runtime->close_window(label);
            });
    };
    return host;
}

}  // namespace

std::variant<WindowBuilt, std::string> build_window(const std::shared_ptr<Runtime>& runtime,
                                                    const WindowConfig& config) {
    if (config.label.empty()) return std::string("a window needs a label");
    if (runtime->has_window(config.label))
        return "a window labelled \"" + config.label + "\" already exists";

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    shape_window(window, config, runtime->context());

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    paint_background(widget, view, config.background);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    attach_bridge(view, config.label, bridge_host(runtime));
    add_init_scripts(view, config.main_frame_init_scripts);

    auto record = std::make_shared<WindowRecord>(WindowRecord{runtime, config.label,
                                                              config.on_page_load});
    connect(widget, "delete-event", on_delete, record);
    connect(widget, "destroy", on_destroy, record);
    connect(widget, "focus-in-event", on_focus_in, record);
    connect(widget, "configure-event", on_configure, record);
    connect(view, "load-changed", on_load_changed, record);
    g_signal_connect(view, "load-failed", G_CALLBACK(keep_page_on_failed_load), nullptr);
    add_quit_accelerator(window, runtime);
    runtime->add_window(config.label, window, view);

    webkit_web_view_load_uri(view, own_url(config.url).c_str());
    if (config.maximized) gtk_window_maximize(window);
    gtk_widget_show_all(widget);

    const gchar* uri = webkit_web_view_get_uri(view);
    return WindowBuilt{uri ? std::optional<std::string>(uri) : std::nullopt};
}

}  // namespace tw::fw::gtk
