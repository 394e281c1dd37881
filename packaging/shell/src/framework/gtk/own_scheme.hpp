// Serving the asset table at the application's own origin (twapp://shell/).
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "framework/context.hpp"

namespace tw::fw::gtk {

// Must run before the first web view of `web_context` exists.
void register_own_scheme(WebKitWebContext* web_context, std::shared_ptr<const Context> context);

// "index.html" -> "twapp://shell/index.html".
std::string own_url(const std::string& path);

}  // namespace tw::fw::gtk
