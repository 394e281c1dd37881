// The running application on GTK: its handlers, its windows and the exit
// sequence. One per process; it lives until the process ends.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"

namespace tw::fw::gtk {

struct Handlers {
    std::vector<Module> modules;
    CommandHandler command_handler;
    SetupHook setup;
    WindowEventHandler window_handler;
    RunEventHandler run_handler;
};

class Runtime final : public AppBackend, public std::enable_shared_from_this<Runtime> {
public:
    Runtime(std::shared_ptr<const Context> context, std::shared_ptr<StateMap> state,
            Handlers handlers);

    // AppBackend: any thread; window work is posted to the main loop.
    void post(std::function<void()> task) override;
    bool has_webview_window(const std::string& label) override;
    std::vector<std::string> webview_window_labels() override;
    void navigate(const std::string& label, const std::string& url) override;
    void eval(const std::string& label, const std::string& script) override;
    void destroy_window(const std::string& label) override;
    bool request_exit(int code) override;
    void cleanup_before_exit() override;
    StateMap& state() override { return *state_; }

    // Main thread only from here on.
    AppHandle handle() { return AppHandle(shared_from_this()); }
    const Context& context() const { return *context_; }
    const Handlers& handlers() const { return handlers_; }
    void set_run_handler(RunEventHandler handler) { handlers_.run_handler = std::move(handler); }

    bool has_window(const std::string& label) const { return windows_.count(label) > 0; }
    // `navigate` loads an address in the window's shown view on the shell's behalf.
    void add_window(const std::string& label, GtkWindow* window, WebKitWebView* view,
                    std::function<void(const std::string&)> navigate);
    // The view that the window shows now: navigation and scripts go to it.
    WebKitWebView* find_view(const std::string& label) const;
    void replace_view(const std::string& label, WebKitWebView* view);
    void forget_window(const std::string& label);
    // Raises the close request exactly as the window manager's close does.
    void close_window(const std::string& label);

    void deliver_run_event(RunEvent& event);
    // Returns true when the handler prevented the close.
    bool deliver_close_requested(const std::string& label);
    void deliver_window_event(const std::string& label, WindowEventKind kind);

    // An exit request (code or none): the handler may prevent it, else the loop ends.
    void exit_requested(std::optional<int> code);
    void end_loop();
    // The main loop has ended or is ending: windows are going away.
    bool exiting() const { return loop_ended_.load(); }
    // After the loop: the Exit event, the clean-up, then the process ends.
    [[noreturn]] void finish();

private:
    struct WindowViews {
        GtkWindow* window;
        WebKitWebView* view;
        std::function<void(const std::string&)> navigate;
    };
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    std::shared_ptr<const Context> context_;
    std::shared_ptr<StateMap> state_;
    Handlers handlers_;
    const std::thread::id main_thread_;
    std::atomic<bool> loop_ended_{false};
    std::map<std::string, WindowViews> windows_;  // main thread only
    std::mutex labels_mutex_;
    std::set<std::string> labels_;  // mirror of windows_ for other threads
};

// Ends the process now with `status` after flushing stdio; static destructors
// do not run, so detached threads may keep running until the very end.
[[noreturn]] void end_process(int status);

// Runs a handler of the application; an exception is reported on stderr and
// goes no further (it must not unwind through GTK's C frames).
void call_guarded(const char* what, const std::function<void()>& call);

}  // namespace tw::fw::gtk
