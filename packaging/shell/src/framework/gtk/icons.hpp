// The application's icons as GTK wants them.
#pragma once

#include <gtk/gtk.h>

#include "framework/context.hpp"

namespace tw::fw::gtk {

// The window icon in every size the context carries, for this window and for
// windows that set none of their own (dialogs).
void set_window_icons(GtkWindow* window, const Context& context);
void set_default_icons(const Context& context);

}  // namespace tw::fw::gtk
