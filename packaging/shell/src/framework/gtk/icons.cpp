#include "framework/gtk/icons.hpp"

#include <gtk/gtk.h>

namespace tw::fw::gtk {

GdkPixbuf* pixbuf_from_rgba(const RawImage& image) {
    if (!image.rgba || image.width == 0 || image.height == 0) return nullptr;
    return gdk_pixbuf_new_from_data(image.rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                    static_cast<int>(image.width), static_cast<int>(image.height),
                                    static_cast<int>(image.width * 4), nullptr, nullptr);
}

void set_default_icon(const std::vector<unsigned char>& png) {
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    if (written && closed) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    }
    g_object_unref(loader);
}

}  // namespace tw::fw::gtk
