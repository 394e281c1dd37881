/*
 * Assembles the framework context from build-time constants: identity, config, the resolved access
 * table, the icon as raw pixels, as PNG and as scaled copies, and the page scripts. The access
 * table is resolved before anything is built, so its failure stops construction.
 */
#include "config/app_context.hpp"

#include <stdexcept>

#include "config/access_rules.hpp"
#include "config/embedded.hpp"
#include "config/identity.hpp"
#include "framework/page_scripts.hpp"

namespace tw::config {

namespace {

// Borrowed from the constants the build wrote.
std::vector<fw::RawImage> scaled_window_icons() {
    std::vector<fw::RawImage> icons;
    const unsigned char* pixels = embedded::icon_scaled_rgba;
    // The scaled icons lie end to end, each size×size RGBA. If the first is 16, the next starts
    // 16·16·4 = 1024 bytes later.
    for (std::size_t i = 0; i < embedded::icon_scaled_count; ++i) {
        const unsigned size = embedded::icon_scaled_sizes[i];
        icons.push_back(fw::RawImage{pixels, size, size});
        pixels += std::size_t{size} * size * 4;
    }
    return icons;
}

}  // namespace

fw::Context build_app_context(fw::AssetTable assets) {
    fw::AppIdentity identity = app_identity();
    fw::AppConfig config = app_config();
    fw::AccessTableResult access = build_access_table();
    // The resolver's message already names the failing rule set.
    if (!access.table) throw std::runtime_error("access rules: " + access.error);
    return fw::Context{
        std::move(config),
        std::move(assets),
        fw::RawImage{embedded::icon_rgba, embedded::icon_width, embedded::icon_height},
        std::vector<unsigned char>(embedded::icon_png, embedded::icon_png + embedded::icon_png_size),
        std::move(identity),
        std::move(*access.table),
        fw::page_scripts(),
        scaled_window_icons(),
    };
}

}  // namespace tw::config
