// Signing the device in once the server answers.
#pragma once

#include <cstdint>

#include "shell/state.hpp"

namespace tw::shell {

void sign_in(const SharedRef& shared, std::uint16_t port);

}  // namespace tw::shell
