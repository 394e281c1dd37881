// The desktop's close and quit gestures reach the application's handlers.
#include <gtest/gtest.h>

#include <atomic>

#include "gui/app_harness.hpp"

namespace tw::test {
namespace {

using fw::AppHandle;
using fw::RunEvent;
using fw::RunEventKind;
using fw::SetupContext;
using fw::WindowEvent;
using fw::WindowEventKind;

// Must match the title that test_window gives the window, since window_titled looks it up by this
// exact text.
const std::string TITLE = "Test Window";

// Ctrl+Q as the X server delivers a key press to the window.
void press_ctrl_q(GtkWindow* window) {
    using KeysymToKeycode = KeyCode (*)(Display*, KeySym);
    // XKeysymToKeycode is looked up at run time, like the harness's other X calls, because libX11
    // comes in with GDK rather than being linked directly.
    auto to_keycode = reinterpret_cast<KeysymToKeycode>(dlsym(RTLD_DEFAULT, "XKeysymToKeycode"));
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XEvent event{};
    event.xkey.type = KeyPress;
    event.xkey.root = gdk_x11_window_get_xid(gdk_get_default_root_window());
    event.xkey.time = CurrentTime;
    event.xkey.state = ControlMask;
    // The keycode for q comes from the display's own keyboard map; with ControlMask in the state,
    // the window reads the press as Ctrl+Q.
    event.xkey.keycode = to_keycode(display, XK_q);
    event.xkey.same_screen = True;
    send_x_event(window, event);
}

TEST(AppClose, WindowManagerCloseAndCtrlQAskTheHandlers) {
    auto result = run_in_child([] {
        // The counters are static, so the handlers and the detached scenario thread can reach them
        // after setup returns. They are atomic because the handlers bump them on the main loop
        // while the scenario polls them from its own thread.
        static std::atomic<int> close_requests{0}, quit_requests{0};
        fw::AppBuilder builder;
        builder.on_window_event([&](const AppHandle&, const std::string& label, WindowEvent& event) {
            if (event.kind == WindowEventKind::CloseRequested) {
                report("close requested " + label);
                // Only the first close is prevented, so the window stays open then. The second
                // close goes through and the window is destroyed.
                if (++close_requests == 1) event.prevent_close();  // only the first is kept
            }
            if (event.kind == WindowEventKind::Destroyed) report("destroyed " + label);
        });
        builder.setup([](SetupContext& app) -> std::optional<std::string> {
            auto built = app.build_window(test_window());
            if (auto* error = std::get_if<std::string>(&built)) return *error;
            start_scenario([handle = app.handle()] {
                if (!wait_loaded(TITLE, "twapp://shell/index.html")) report("never loaded");
                on_main([] { press_ctrl_q(window_titled(TITLE)); });
                // Ctrl+Q reaches the run handler as an exit request without a code, and that
                // handler counts it here.
                wait_until([] { return quit_requests == 1; });

                on_main([] { send_wm_delete(window_titled(TITLE)); });
                wait_until([] { return close_requests == 1; });
                on_main([] {});  // the close request's dispatch has ended
                report(std::string("after a kept close: ") +
                       (handle.backend().has_webview_window("main") ? "open" : "gone"));

                on_main([] { send_wm_delete(window_titled(TITLE)); });
                wait_until([&] { return !handle.backend().has_webview_window("main"); });
                report(std::string("after a close: ") +
                       (handle.backend().has_webview_window("main") ? "open" : "gone"));
                // An exit request with code 0 is not prevented by the run handler, so the loop
                // ends and the child exits with status 0.
                handle.backend().request_exit(0);
            });
            return std::nullopt;
        });
        auto app = builder.build(test_context());
        std::get<fw::App>(app).run([](const AppHandle&, RunEvent& event) {
            if (event.kind != RunEventKind::ExitRequested) return;
            report(event.exit_code ? "exit requested " + std::to_string(*event.exit_code)
                                   : "exit requested without code");
            // Only the codeless quit gesture is held back; any request that carries a code ends
            // the run.
            if (!event.exit_code) {
                event.prevent_exit();
                ++quit_requests;
            }
        });
    });
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    // The expected order is the quit gesture first, then the kept close with the window still
    // open, then the real close that destroys it, then the coded exit.
    EXPECT_EQ(result.lines,
              (std::vector<std::string>{"exit requested without code", "close requested main",
                                        "after a kept close: open", "close requested main",
                                        "destroyed main", "after a close: gone",
                                        "exit requested 0"}));
}

}  // namespace
}  // namespace tw::test
