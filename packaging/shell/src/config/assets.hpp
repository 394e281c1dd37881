// The embedded front-end files.
#pragma once

#include "framework/context.hpp"

namespace tw::config {

// One entry: "/index.html", the start page, Brotli-compressed at build time.
fw::AssetTable asset_table();

}  // namespace tw::config
