// The seam between the GTK application layer and the page bridge.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace tw::fw::gtk {

// Our own origin: where the asset table is served.
inline constexpr const char* OWN_SCHEME = "twapp";
inline constexpr const char* OWN_HOST = "shell";

// What the bridge needs from the application layer. Lives as long as the app.
struct BridgeHost {
    const Context* context = nullptr;
    AppHandle handle;
    CommandHandler command_handler;
    std::vector<Module> modules;
    // Raises a close request for the window, exactly as the window manager's
    // close would (the window-event handler may prevent it).
    std::function<void(const std::string& label)> request_close;
    // Opens an address with the desktop's default handler and reports an error
    // text, or nothing on success. Left empty it is GIO's default handler;
    // tests put a fake here so that nothing is launched.
    std::function<void(const std::string& url,
                       std::function<void(std::optional<std::string> error)> done)>
        open_url;
};

// Installs the global page scripts, the isolated-world relay and the native
// message handler on the view's user content manager. Must run before the
// view's first load. The window label is fixed for the view's life.
void attach_bridge(WebKitWebView* view, const std::string& window_label,
                   std::shared_ptr<BridgeHost> host);

}  // namespace tw::fw::gtk
