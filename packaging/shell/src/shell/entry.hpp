// The shell's wiring of the window framework, shared by the program's entry
// and the tests that run the whole shell in one process.
#pragma once

#include <cstdint>

#include "framework/app.hpp"
#include "shell/setup.hpp"
#include "shell/state.hpp"

namespace tw::shell {

// Modules, managed state, page commands, setup hook and window events, in the
// order the entry configures them. `seams` must outlive the application.
fw::AppBuilder configure_app(const SharedRef& shared, std::uint16_t port,
                             const SetupSeams& seams = real_setup_seams());

}  // namespace tw::shell
