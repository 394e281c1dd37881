// The setup hook: the application handle for workers, the watchdog thread and
// the main window on the start page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "shell/state.hpp"

namespace tw::shell {

// Runs in every document of the main frame: outside http(s) links open with
// the system's default handler instead of in the window.
extern const std::string_view LINK_CLICK_SCRIPT;

struct SetupSeams {
    SetOnce<fw::AppHandle>* app_handle;
    SetOnce<std::string>* start_url;
    std::function<void(SharedRef, SharedRef, std::uint16_t)> start_watchdog;
    // How long the hand-over to the server may take before it is given up.
    std::chrono::milliseconds hand_over_limit = fw::DEPARTURE_LIMIT;
};

const SetupSeams& real_setup_seams();

// The main window's settings; its page-load and page-failure hooks hold
// `for_page_load` and the port.
fw::WindowConfig main_window_config(SharedRef for_page_load, std::uint16_t port);

// The error of the window's build, or nothing on success.
std::optional<std::string> setup_app(fw::SetupContext& app, SharedRef for_startup,
                                     SharedRef for_watch, SharedRef for_page_load,
                                     std::uint16_t port);
std::optional<std::string> setup_app(fw::SetupContext& app, SharedRef for_startup,
                                     SharedRef for_watch, SharedRef for_page_load,
                                     std::uint16_t port, const SetupSeams& seams);

}  // namespace tw::shell
