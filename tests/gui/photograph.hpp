// Photographs of the shell's window as the X server shows it, taken once its
// page shows the state wanted and has settled.
#pragma once

#include <algorithm>

#include "gui/shell_harness.hpp"

namespace tw::test {

// The stand-in's behaviour for one run (see velmora/modes.py).
inline std::function<void(ShellHome&)> stand_in(const std::string& mode) {
    return [mode](ShellHome&) { setenv("TW_STANDIN_MODE", mode.c_str(), 1); };
}

// For the photographs: without a GPU, WebKit's composited drawing paints only
// the page's ground while an animation runs, and the page's endless ones
// (the glint, the breathing dots) keep it from ever showing more on this
// display. Drawn without compositing, every frame shows the whole page.
inline std::function<void(ShellHome&)> photographed(const std::string& mode) {
    return [mode](ShellHome& home) {
        stand_in(mode)(home);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    };
}

inline bool page_true(const std::string& expression) {
    return page_call(SHELL_TITLE, "return !!(" + expression + ")") == "true";
}

// Waits until the page in the window is the start page and the expression holds.
inline bool start_page_shows(const std::string& expression, std::chrono::seconds limit = 60s) {
    return wait_until(
        [&] { return page_true("location.href === '" + START_PAGE + "' && " + expression); }, limit);
}

// The wordmark's gold is the start page's brightest red, the workspace's text
// the brightest on its page; the ground stays far below either.
inline int brightest_red(GdkPixbuf* shot) {
    const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int brightest = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            brightest = std::max<int>(brightest, pixels[y * stride + x * channels]);
    return brightest;
}

// Puts the main window at the screen's corner at this size, waits until its
// page has taken the size and run its animations that end to their end, and
// saves what the window shows as a PNG. "saved", or what went wrong.
inline std::string photograph(const std::string& file, int width, int height) {
    on_main([&] {
        GtkWindow* window = window_titled(SHELL_TITLE);
        gtk_window_move(window, 0, 0);
        gtk_window_resize(window, width, height);
        // Other tests' windows may share the display, stacked as they were mapped.
        gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(window)));
    });
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const auto took_size = [&] {
        return page_call(SHELL_TITLE, "return innerWidth + 'x' + innerHeight") == "\"" + size + "\"";
    };
    if (!wait_until(took_size)) return "the page never took the size";
    // Cards rise and the head glides to its new place; the photograph shows where they rest.
    if (!wait_page_settled(SHELL_TITLE)) return "the page never rendered";
    return read_until_drawn(SHELL_TITLE, [&](GdkWindow* surface) {
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(surface, 0, 0, width, height);
        if (!shot) return PixelRead{false, "unreadable"};
        const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
        const bool drawn = brightest_red(shot) > 200;
        g_object_unref(shot);
        return PixelRead{saved && drawn, !saved ? "not saved" : drawn ? "saved" : "saved but blank"};
    });
}

}  // namespace tw::test
