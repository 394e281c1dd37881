// Bytes embedded at build time (see tools/embed.cpp).
#pragma once

#include <cstddef>

namespace tw::config::embedded {
extern const unsigned char index_html_br[];
extern const std::size_t index_html_br_size;
extern const unsigned char icon_png[];
extern const std::size_t icon_png_size;
extern const unsigned char icon_rgba[];
extern const std::size_t icon_rgba_size;
extern const unsigned icon_width;
extern const unsigned icon_height;
// The icon scaled to square sizes, smallest first, one after the other.
extern const unsigned char icon_scaled_rgba[];
extern const std::size_t icon_scaled_rgba_size;
extern const unsigned icon_scaled_sizes[];
extern const std::size_t icon_scaled_count;
}  // namespace tw::config::embedded
