#include "framework/gtk/icons.hpp"

namespace tw::fw::gtk {

namespace {

// Borrows the pixels (they are constants of the program); nullptr when empty.
GdkPixbuf* pixbuf_from_rgba(const RawImage& image) {
    if (!image.rgba || image.width == 0 || image.height == 0) return nullptr;
    return gdk_pixbuf_new_from_data(image.rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                    static_cast<int>(image.width), static_cast<int>(image.height),
                                    static_cast<int>(image.width * 4), nullptr, nullptr);
}

// Smallest first and the full size last: X keeps the icons that fit in one
// property request and drops the rest from the first that does not, so the
// full size can never push the small ones out.
GList* icon_list(const Context& context) {
    GList* icons = nullptr;
    for (const RawImage& image : context.scaled_window_icons)
        if (GdkPixbuf* icon = pixbuf_from_rgba(image)) icons = g_list_append(icons, icon);
    if (GdkPixbuf* icon = pixbuf_from_rgba(context.window_icon)) icons = g_list_append(icons, icon);
    return icons;
}

}  // namespace

void set_window_icons(GtkWindow* window, const Context& context) {
    GList* icons = icon_list(context);
    if (icons) gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
}

void set_default_icons(const Context& context) {
    GList* icons = icon_list(context);
    if (icons) gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace tw::fw::gtk
