/*
 * Connects the process's quit signals and a Ctrl+Q accelerator to the runtime. Each GLib source
 * and closure gets its own heap copy of the shared runtime pointer, freed by its destroy notifier,
 * so the runtime stays alive as long as any trigger does. Handlers keep their sources, so repeated
 * signals are handled again; exit_requested and end_loop both return early once the loop has
 * ended, so extra triggers then do nothing.
 */
#include "framework/gtk/quit_triggers.hpp"

#include <glib-unix.h>

#include <csignal>

namespace tw::fw::gtk {

namespace {

using RuntimeRef = std::shared_ptr<Runtime>;

void release_runtime(gpointer data) { delete static_cast<RuntimeRef*>(data); }
void release_runtime_closure(gpointer data, GClosure*) { release_runtime(data); }

gboolean on_interrupt(gpointer data) {
    (*static_cast<RuntimeRef*>(data))->exit_requested(std::nullopt);
    return G_SOURCE_CONTINUE;
}

gboolean on_terminate(gpointer data) {
    (*static_cast<RuntimeRef*>(data))->end_loop();
    return G_SOURCE_CONTINUE;
}

gboolean on_ctrl_q(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    (*static_cast<RuntimeRef*>(data))->exit_requested(std::nullopt);
    // TRUE marks the key press as handled.
    return TRUE;
}

}  // namespace

void watch_quit_signals(const std::shared_ptr<Runtime>& runtime) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGINT, on_interrupt, new RuntimeRef(runtime),
                           release_runtime);
    for (int signal : {SIGTERM, SIGHUP})
        g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, on_terminate, new RuntimeRef(runtime),
                               release_runtime);
}

void add_quit_accelerator(GtkWindow* window, const std::shared_ptr<Runtime>& runtime) {
    GtkAccelGroup* group = gtk_accel_group_new();
    GClosure* closure =
        g_cclosure_new(G_CALLBACK(on_ctrl_q), new RuntimeRef(runtime), release_runtime_closure);
    gtk_accel_group_connect(group, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0), closure);
    gtk_window_add_accel_group(window, group);
    // The window now holds the group, so the local reference is dropped.
    g_object_unref(group);
}

}  // namespace tw::fw::gtk
