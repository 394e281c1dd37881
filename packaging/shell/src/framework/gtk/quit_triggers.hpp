// The desktop's ways to ask the application to quit: Ctrl+Q, SIGINT, SIGTERM, SIGHUP.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "framework/gtk/runtime.hpp"

namespace tw::fw::gtk {

// SIGINT -> an exit request without a code (preventable); SIGTERM and SIGHUP
// -> the loop ends and the final exit follows. Handled on the main loop.
void watch_quit_signals(const std::shared_ptr<Runtime>& runtime);

// Ctrl+Q on the window -> an exit request without a code.
void add_quit_accelerator(GtkWindow* window, const std::shared_ptr<Runtime>& runtime);

}  // namespace tw::fw::gtk
