// The application context handed to the window framework.
#pragma once

#include "framework/context.hpp"

namespace tw::config {

// Built from constants only; throws std::runtime_error when a constant fails
// its check, so that no partial context is ever handed on.
fw::Context build_app_context(fw::AssetTable assets);

}  // namespace tw::config
