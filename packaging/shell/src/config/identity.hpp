// Who the application is.
#pragma once

#include "framework/context.hpp"

namespace tw::config {

// Throws std::runtime_error when the version constant does not parse.
fw::AppIdentity app_identity();
fw::AppConfig app_config();

}  // namespace tw::config
