// The framework's global page scripts and the relay that carries their calls
// to native. GTK-free: plain script texts and the names they share.
#pragma once

#include <string_view>
#include <vector>

namespace tw::fw {

// The isolated script world that holds the relay and the native handler;
// the page's own scripts and its frames never see either.
inline constexpr const char* BRIDGE_WORLD = "tw-bridge";
inline constexpr const char* BRIDGE_HANDLER = "twBridge";

// Core page API (defines window.__BRIDGE__), then the clipboard, dialog and
// URL-opener modules, in that order.
std::vector<std::string_view> page_scripts();

// Runs in BRIDGE_WORLD, top frame only, at document start: takes the page's
// requests, adds the document's own address and posts them to native.
std::string_view bridge_relay_script();

}  // namespace tw::fw
