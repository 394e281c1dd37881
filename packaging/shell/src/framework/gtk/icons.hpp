// The application's icons as GTK wants them.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

#include "framework/context.hpp"

namespace tw::fw::gtk {

// Borrows the pixels (they are constants of the program); nullptr when empty.
GdkPixbuf* pixbuf_from_rgba(const RawImage& image);

// The icon of windows that set none of their own; an undecodable PNG is ignored.
void set_default_icon(const std::vector<unsigned char>& png);

}  // namespace tw::fw::gtk
