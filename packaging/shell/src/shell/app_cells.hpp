// Set-once cells that worker threads read to reach the window framework.
#pragma once

#include <string>

#include "framework/handle.hpp"
#include "shell/state.hpp"

namespace tw::shell {

// Filled by the setup hook before the watchdog thread starts.
extern SetOnce<fw::AppHandle> APP_HANDLE;
// The start page's address as the main window first reported it.
extern SetOnce<std::string> START_URL;

}  // namespace tw::shell
