// The web views of one window: the one it shows, and around a departure from
// our own origin, the next one. A page that leaves our origin for the web runs
// in a fresh web process, so that nothing our own pages drew stays behind in
// memory for the rest of the session.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/gtk/bridge.hpp"
#include "framework/gtk/runtime.hpp"

namespace tw::fw::gtk {

// What every view of the window is built with.
struct ViewSetup {
    std::shared_ptr<Runtime> runtime;
    std::string label;
    Rgba background;
    std::vector<std::string> init_scripts;  // document start, top frame only
    std::shared_ptr<BridgeHost> bridge;
    PageLoadHook on_page_load;
    PageFailureHook on_page_failure;
    std::chrono::milliseconds departure_limit;
};

// Main thread only. Puts the window's first view into `window` (registered
// with the runtime under the label, which from then on names the view shown)
// and starts loading `url` in it. Returns that view.
WebKitWebView* open_first_view(GtkWindow* window, ViewSetup setup, const std::string& url);

}  // namespace tw::fw::gtk
