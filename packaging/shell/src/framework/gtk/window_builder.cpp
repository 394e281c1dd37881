/*
 * Builds one top-level window from a WindowConfig and returns the address its view is loading, or
 * an error text when the label is empty or already in use. It sets the window's title, size, icons
 * and a CSS background, then connects four GTK signal handlers that share one WindowRecord and
 * pass close requests, destruction, focus and real resizes to the Runtime. After that it adds the
 * quit accelerator and lets open_first_view put the first web view in and start its load.
 * Maximizing and showing come last.
 */
#include "framework/gtk/window_builder.hpp"

#include <array>
#include <charconv>

#include "framework/gtk/bridge.hpp"
#include "framework/gtk/icons.hpp"
#include "framework/gtk/own_scheme.hpp"
#include "framework/gtk/quit_triggers.hpp"
#include "framework/gtk/shared_signal.hpp"
#include "framework/gtk/window_views.hpp"

namespace tw::fw::gtk {

namespace {

// What the window's signal handlers need.
struct WindowRecord {
    // Each of the four connections holds a reference to the record, so the record and this runtime
    // last until the last connection is released.
    std::shared_ptr<Runtime> runtime;
    std::string label;
    int width = 0, height = 0;  // last configured size, to report real resizes only
};
WindowRecord& record_of(gpointer data) { return *shared_of<WindowRecord>(data); }

// Returning TRUE stops GTK's default handler, so the window stays open whenever
// deliver_close_requested answers true.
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
    // FALSE lets GTK's own focus handling go on.
    return FALSE;
}

// configure-event also fires when the window only moves. Comparing against the stored size keeps
// moves silent. Since the record starts at 0×0, the first configure at, say, 800×600 reports
// Resized, and a later move at 800×600 does not.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    WindowRecord& record = record_of(data);
    if (event->width != record.width || event->height != record.height) {
        record.width = event->width;
        record.height = event->height;
        record.runtime->deliver_window_event(record.label, WindowEventKind::Resized);
    }
    return FALSE;
}

// "0.502" for 128: CSS wants a fraction, and the C locale may not be in force.
std::string css_alpha(std::uint8_t alpha) {
    std::array<char, 32> text{};
    // to_chars ignores the locale. With fixed notation and 3 decimals, 128/255 ≈ 0.50196 is
    // written as "0.502". The value stays in 0.000–1.000, so 32 chars is ample.
    auto end = std::to_chars(text.data(), text.data() + text.size(), alpha / 255.0,
                             std::chars_format::fixed, 3).ptr;
    return std::string(text.data(), end);
}

void paint_background(GtkWidget* window, const Rgba& colour) {
    std::string css = "window { background-color: rgba(" + std::to_string(colour.r) + "," +
                      std::to_string(colour.g) + "," + std::to_string(colour.b) + "," +
                      css_alpha(colour.a) + "); }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider, so this only releases the one
    // from gtk_css_provider_new.
    g_object_unref(provider);
}

void shape_window(GtkWindow* window, const WindowConfig& config, const Context& context) {
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    // A hint is set when either minimum is positive. For example, min_width 400 with min_height 0
    // yields a 400-wide minimum and no height limit.
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    set_window_icons(window, context);
}

std::shared_ptr<BridgeHost> bridge_host(const std::shared_ptr<Runtime>& runtime) {
    auto host = std::make_shared<BridgeHost>();
    host->context = &runtime->context();
    host->handle = runtime->handle();
    host->command_handler = runtime->handlers().command_handler;
    host->modules = runtime->handlers().modules;
    // The host holds the runtime only weakly. The close is posted rather than run inside the
    // page's call, and the pointer is locked again when the task runs, since the runtime may be
    // gone by then.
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
    // Both checks return before any GTK object exists, so a refused config leaves nothing behind.
    if (config.label.empty()) return std::string("a window needs a label");
    if (runtime->has_window(config.label))
        return "a window labelled \"" + config.label + "\" already exists";

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    shape_window(window, config, runtime->context());

    paint_background(widget, config.background);

    // width and height start at 0; see on_configure.
    auto record = std::make_shared<WindowRecord>(WindowRecord{runtime, config.label});
    connect_shared(widget, "delete-event", on_delete, record);
    connect_shared(widget, "destroy", on_destroy, record);
    connect_shared(widget, "focus-in-event", on_focus_in, record);
    connect_shared(widget, "configure-event", on_configure, record);
    add_quit_accelerator(window, runtime);

    WebKitWebView* view = open_first_view(
        window,
        ViewSetup{runtime, config.label, config.background, config.main_frame_init_scripts,
                  bridge_host(runtime), config.on_page_load, config.on_page_failure,
                  config.departure_limit},
        own_url(config.url));
    // Maximizing before show_all makes the window appear already maximized.
    if (config.maximized) gtk_window_maximize(window);
    gtk_widget_show_all(widget);

    const gchar* uri = webkit_web_view_get_uri(view);
    // The view may not have an address yet; then the result holds none.
    return WindowBuilt{uri ? std::optional<std::string>(uri) : std::nullopt};
}

}  // namespace tw::fw::gtk
