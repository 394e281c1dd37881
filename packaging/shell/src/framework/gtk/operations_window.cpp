// Window and webview queries and controls, on the calling page's own window.
#include "framework/catalogue.hpp"
#include "framework/gtk/operations.hpp"

namespace tw::fw::gtk {
namespace {

using Json = nlohmann::ordered_json;

// Sizes and positions are reported in physical pixels, like the scale factor implies.
Json physical_pair(GtkWindow* window, const char* a, int x, const char* b, int y) {
    // Multiplies GTK's logical units by the window's scale factor: at scale 2 an 800 by 600 window
    // reports width 1600 and height 1200. The names a and b become the two keys of the reply
    // object.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return Json{{a, x * scale}, {b, y * scale}};
}

// An unrealized window has no GdkWindow, so it reports no state bits and every state query built
// on this answers false.
GdkWindowState state_of(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// The frame extents include the window manager's decorations; before the window is realized all
// four fields stay zero.
GdkRectangle frame_of(GtkWindow* window) {
    GdkRectangle frame{0, 0, 0, 0};
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)))
        gdk_window_get_frame_extents(gdk, &frame);
    return frame;
}

// A null monitor becomes JSON null. Geometry is scaled by the monitor's own factor, not the
// window's, and a missing model string gives an empty name.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Json{{"name", model ? model : ""},
                {"position", {{"x", area.x * scale}, {"y", area.y * scale}}},
                {"size", {{"width", area.width * scale}, {"height", area.height * scale}}},
                {"scale_factor", scale}};
}

// A window without a title replies with an empty string rather than null.
void window_title(OperationCall& call) {
    const char* title = gtk_window_get_title(calling_window(call));
    reply_with(call, title ? title : "");
}

// Covers the client area only; the outer size below takes the frame extents, so it includes the
// decorations.
void window_inner_size(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    reply_with(call, physical_pair(window, "width", width, "height", height));
}

void window_outer_size(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    const auto frame = frame_of(window);
    reply_with(call, physical_pair(window, "width", frame.width, "height", frame.height));
}

// gdk_window_get_origin gives the client area's top-left corner in root coordinates; it stays 0,0
// while the window is unrealized.
void window_inner_position(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_origin(gdk, &x, &y);
    reply_with(call, physical_pair(window, "x", x, "y", y));
}

void window_outer_position(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    const auto frame = frame_of(window);
    reply_with(call, physical_pair(window, "x", frame.x, "y", frame.y));
}

void window_scale_factor(OperationCall& call) {
    reply_with(call, gtk_widget_get_scale_factor(GTK_WIDGET(calling_window(call))));
}

// Reads the default GTK settings, so every window reports the same theme; the answer is "dark"
// only when the prefer-dark setting is on.
void window_theme(OperationCall& call) {
    calling_window(call);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    reply_with(call, dark ? "dark" : "light");
}

// With a valid app handle the backend lists every webview window label; otherwise the reply holds
// only the caller's own label.
void window_list(OperationCall& call) {
    reply_with(call, call.host->handle.valid() ? Json(call.host->handle.backend().webview_window_labels())
                                               : Json::array({call.label}));
}

// The pointer is read in root coordinates from the display's default seat; with no seat or pointer
// the reply is 0,0.
void window_cursor_position(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    int x = 0, y = 0;
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_device_get_position(pointer, nullptr, &x, &y);
    reply_with(call, physical_pair(window, "x", x, "y", y));
}

// Replies with the monitor that GDK assigns to the window, or null while the window is unrealized.
void window_current_monitor(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    reply_with(call, gdk ? monitor_json(gdk_display_get_monitor_at_window(
                               gtk_widget_get_display(GTK_WIDGET(window)), gdk))
                         : Json(nullptr));
}

// When the display names no primary monitor, monitor_json turns the missing monitor into null.
void window_primary_monitor(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    reply_with(call, monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(window)))));
}

// Monitors are listed by index from 0 up to the display's count, each in the shape monitor_json
// gives.
void window_available_monitors(OperationCall& call) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(calling_window(call)));
    Json out = Json::array();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    reply_with(call, out);
}

// Turns a predicate on the calling window into an operation whose reply is that boolean.
template <bool (*Query)(GtkWindow*)>
void window_query(OperationCall& call) {
    reply_with(call, Query(calling_window(call)));
}

bool is_maximized(GtkWindow* w) { return gtk_window_is_maximized(w); }
// These state checks read the GDK state bits, so they follow what the window manager last reported
// for the window.
bool is_minimized(GtkWindow* w) { return state_of(w) & GDK_WINDOW_STATE_ICONIFIED; }
bool is_fullscreen(GtkWindow* w) { return state_of(w) & GDK_WINDOW_STATE_FULLSCREEN; }
bool is_always_on_top(GtkWindow* w) { return state_of(w) & GDK_WINDOW_STATE_ABOVE; }
bool is_decorated(GtkWindow* w) { return gtk_window_get_decorated(w); }
bool is_visible(GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)); }
bool is_focused(GtkWindow* w) { return gtk_window_has_toplevel_focus(w); }
bool is_resizable(GtkWindow* w) { return gtk_window_get_resizable(w); }
bool is_closable(GtkWindow* w) { return gtk_window_get_deletable(w); }
bool is_enabled(GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)); }
// Minimizing is always reported as allowed, whatever the window.
bool is_minimizable(GtkWindow*) { return true; }

// Decides from the current maximized state, so two calls in a row bring the window back to where
// it started.
void toggle_maximize(GtkWindow* window) {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
}

// Runs a void action on the calling window and replies null at once; the reply does not wait for
// the window manager to apply the change.
template <void (*Action)(GtkWindow*)>
void window_action(OperationCall& call) {
    Action(calling_window(call));
    reply_with(call, nullptr);
}

void window_internal_toggle_maximize(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    // The drag-region double click must not grow a window that may not resize.
    if (gtk_window_get_resizable(window)) toggle_maximize(window);
    reply_with(call, nullptr);
}

// The boolean argument "value" chooses the direction: true enters fullscreen, false leaves it.
void window_set_fullscreen(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    if (bool_arg(call, "value")) gtk_window_fullscreen(window);
    else gtk_window_unfullscreen(window);
    reply_with(call, nullptr);
}

void window_close(OperationCall& call) {
    calling_window(call);
    // Goes through the shell's close handling, which may keep the window.
    if (call.host->request_close) call.host->request_close(call.label);
    reply_with(call, nullptr);
}

// Starts a window-manager move with button 1 from the pointer's current root position; with no
// pointer the call fails with an OperationError naming the operation key.
void window_start_dragging(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) throw OperationError(call.key + ": no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    reply_with(call, nullptr);
}

// The list holds only the calling label.
void webview_list(OperationCall& call) { reply_with(call, Json::array({call.label})); }

// Uses the webview's own allocation rather than the window's, scaled like the window sizes.
void webview_size(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(call.view), &area);
    reply_with(call, physical_pair(window, "width", area.width, "height", area.height));
}

// Translates the view's 0,0 into window coordinates, so the reply is the view's offset inside its
// window.
void webview_position(OperationCall& call) {
    GtkWindow* window = calling_window(call);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(call.view), GTK_WIDGET(window), 0, 0, &x, &y);
    reply_with(call, physical_pair(window, "x", x, "y", y));
}

}  // namespace

// Binds each window operation key to its handler. The maximizable query reuses the resizable
// check, so a window that cannot resize also reports that it cannot be maximized.
void add_window_operations(OperationTable& table) {
    table.emplace(op::window_list, window_list);
    table.emplace(op::window_title, window_title);
    table.emplace(op::window_inner_size, window_inner_size);
    table.emplace(op::window_outer_size, window_outer_size);
    table.emplace(op::window_inner_position, window_inner_position);
    table.emplace(op::window_outer_position, window_outer_position);
    table.emplace(op::window_scale_factor, window_scale_factor);
    table.emplace(op::window_theme, window_theme);
    table.emplace(op::window_cursor_position, window_cursor_position);
    table.emplace(op::window_current_monitor, window_current_monitor);
    table.emplace(op::window_primary_monitor, window_primary_monitor);
    table.emplace(op::window_available_monitors, window_available_monitors);
    table.emplace(op::window_is_maximized, window_query<is_maximized>);
    table.emplace(op::window_is_minimized, window_query<is_minimized>);
    table.emplace(op::window_is_fullscreen, window_query<is_fullscreen>);
    table.emplace(op::window_is_always_on_top, window_query<is_always_on_top>);
    table.emplace(op::window_is_decorated, window_query<is_decorated>);
    table.emplace(op::window_is_visible, window_query<is_visible>);
    table.emplace(op::window_is_focused, window_query<is_focused>);
    table.emplace(op::window_is_resizable, window_query<is_resizable>);
    table.emplace(op::window_is_maximizable, window_query<is_resizable>);
    table.emplace(op::window_is_minimizable, window_query<is_minimizable>);
    table.emplace(op::window_is_closable, window_query<is_closable>);
    table.emplace(op::window_is_enabled, window_query<is_enabled>);
    table.emplace(op::window_minimize, window_action<gtk_window_iconify>);
    table.emplace(op::window_maximize, window_action<gtk_window_maximize>);
    table.emplace(op::window_unmaximize, window_action<gtk_window_unmaximize>);
    table.emplace(op::window_toggle_maximize, window_action<toggle_maximize>);
    table.emplace(op::window_internal_toggle_maximize, window_internal_toggle_maximize);
    table.emplace(op::window_set_fullscreen, window_set_fullscreen);
    table.emplace(op::window_close, window_close);
    table.emplace(op::window_start_dragging, window_start_dragging);
}

// Binds the webview operation keys; each handler works on the calling page's own view.
void add_webview_operations(OperationTable& table) {
    table.emplace(op::webview_list, webview_list);
    table.emplace(op::webview_size, webview_size);
    table.emplace(op::webview_position, webview_position);
}

}  // namespace tw::fw::gtk
