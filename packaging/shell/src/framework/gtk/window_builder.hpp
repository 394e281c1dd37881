// One GtkWindow with one WebKitWebView, as the setup hook asks for it.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "framework/app.hpp"
#include "framework/gtk/runtime.hpp"

namespace tw::fw::gtk {

// Main thread only. The first page is loading when it returns.
std::variant<WindowBuilt, std::string> build_window(const std::shared_ptr<Runtime>& runtime,
                                                    const WindowConfig& config);

}  // namespace tw::fw::gtk
