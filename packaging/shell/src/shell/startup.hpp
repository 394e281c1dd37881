// Bringing the local server up: adopt, prepare, launch, wait, sign in.
#pragma once

#include <cstdint>

#include "shell/state.hpp"

namespace tw::shell {

// Runs to its end on the calling thread; reports only through `shared`.
void start_server(SharedRef shared, std::uint16_t port);

}  // namespace tw::shell
