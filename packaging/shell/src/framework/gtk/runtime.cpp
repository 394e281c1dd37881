/*
 * Runs the application's handlers and windows on the GTK main loop and carries out the exit
 * sequence. Calls from other threads are posted as idle tasks that capture a shared pointer to the
 * runtime and touch windows_ only on the main thread, while labels_ mirrors its keys under a mutex
 * for queries from any thread. Exit goes from exit_requested, which the run handler may prevent,
 * to end_loop, which quits the GTK loop once. finish then sends Exit, destroys the remaining
 * windows and ends the process.
 */
#include "framework/gtk/runtime.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

namespace tw::fw::gtk {

namespace {

// Returning REMOVE makes each posted task run exactly once; the destroy notifier then frees it.
gboolean run_posted_task(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    call_guarded("posted task", *task);
    return G_SOURCE_REMOVE;
}

void delete_posted_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// _exit skips stdio's own flushing at exit, so the streams are flushed first.
void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

void call_guarded(const char* what, const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "window framework: %s failed: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "window framework: %s failed\n", what);
    }
}

Runtime::Runtime(std::shared_ptr<const Context> context, std::shared_ptr<StateMap> state,
                 Handlers handlers)
    : context_(std::move(context)),
      state_(std::move(state)),
      handlers_(std::move(handlers)),
      main_thread_(std::this_thread::get_id()) {}

void Runtime::post(std::function<void()> task) {
    // Always deferred, even on the main thread: a handler must not re-enter itself.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_task,
                    new std::function<void()>(std::move(task)), delete_posted_task);
}

bool Runtime::has_webview_window(const std::string& label) {
    std::lock_guard<std::mutex> lock(labels_mutex_);
    return labels_.count(label) > 0;
}

std::vector<std::string> Runtime::webview_window_labels() {
    std::lock_guard<std::mutex> lock(labels_mutex_);
    return {labels_.begin(), labels_.end()};
}

void Runtime::navigate(const std::string& label, const std::string& url) {
    // The label is looked up when the task runs, so a window gone by then is skipped without
    // error.
    post([self = shared_from_this(), label, url] {
        auto it = self->windows_.find(label);
        if (it != self->windows_.end()) it->second.navigate(url);
    });
}

void Runtime::eval(const std::string& label, const std::string& script) {
    post([self = shared_from_this(), label, script] {
        if (auto* view = self->find_view(label))
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    });
}

void Runtime::destroy_window(const std::string& label) {
    post([self = shared_from_this(), label] {
        auto it = self->windows_.find(label);
        if (it != self->windows_.end()) gtk_widget_destroy(GTK_WIDGET(it->second.window));
    });
}

// Once the loop has ended nothing is posted and the caller gets false; otherwise the request runs
// later on the main loop, where the run handler may still prevent it.
bool Runtime::request_exit(int code) {
    if (loop_ended_.load()) return false;
    post([self = shared_from_this(), code] { self->exit_requested(code); });
    return true;
}

void Runtime::cleanup_before_exit() {
    // GTK may only be touched on the main thread; elsewhere only stdio is flushed.
    if (on_main_thread()) {
        // A copy is walked, so entries removed from windows_ while windows are destroyed cannot
        // upset the iteration.
        auto windows = windows_;
        for (auto& [label, views] : windows) gtk_widget_destroy(GTK_WIDGET(views.window));
    }
    std::cout.flush();
    std::fflush(nullptr);
}

void Runtime::add_window(const std::string& label, GtkWindow* window, WebKitWebView* view,
                         std::function<void(const std::string&)> navigate) {
    // An existing entry with the same label is overwritten; windows_ needs no lock on the main
    // thread, only the labels_ mirror is guarded.
    windows_[label] = WindowViews{window, view, std::move(navigate)};
    std::lock_guard<std::mutex> lock(labels_mutex_);
    labels_.insert(label);
}

void Runtime::replace_view(const std::string& label, WebKitWebView* view) {
    auto it = windows_.find(label);
    if (it != windows_.end()) it->second.view = view;
}

void Runtime::forget_window(const std::string& label) {
    windows_.erase(label);
    std::lock_guard<std::mutex> lock(labels_mutex_);
    labels_.erase(label);
}

void Runtime::close_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it != windows_.end()) gtk_window_close(it->second.window);
}

WebKitWebView* Runtime::find_view(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.view;
}

void Runtime::deliver_run_event(RunEvent& event) {
    if (!handlers_.run_handler) return;
    AppHandle app = handle();
    call_guarded("run-event handler", [&] { handlers_.run_handler(app, event); });
}

// The flag is shared so the prevent callback stays valid even if the handler keeps the event. With
// no handler, or after the loop has ended, the close is never prevented.
bool Runtime::deliver_close_requested(const std::string& label) {
    if (loop_ended_.load() || !handlers_.window_handler) return false;
    auto prevented = std::make_shared<bool>(false);
    WindowEvent event{WindowEventKind::CloseRequested, [prevented] { *prevented = true; }};
    AppHandle app = handle();
    call_guarded("window-event handler", [&] { handlers_.window_handler(app, label, event); });
    return *prevented;
}

void Runtime::deliver_window_event(const std::string& label, WindowEventKind kind) {
    // Windows that the final clean-up destroys report nothing: the handler has had Exit.
    if (loop_ended_.load() || !handlers_.window_handler) return;
    WindowEvent event{kind, {}};
    AppHandle app = handle();
    call_guarded("window-event handler", [&] { handlers_.window_handler(app, label, event); });
}

// Signals and Ctrl+Q pass no code; request_exit passes the caller's code.
void Runtime::exit_requested(std::optional<int> code) {
    if (loop_ended_.load()) return;
    auto prevented = std::make_shared<bool>(false);
    RunEvent event{RunEventKind::ExitRequested, code, [prevented] { *prevented = true; }};
    deliver_run_event(event);
    if (!*prevented) end_loop();
}

void Runtime::end_loop() {
    // exchange lets only the first caller quit the GTK loop.
    if (loop_ended_.exchange(true)) return;
    gtk_main_quit();
}

void Runtime::finish() {
    // Setting the flag first makes later exit requests, close requests and window events return at
    // once.
    loop_ended_.store(true);
    RunEvent event{RunEventKind::Exit, std::nullopt, {}};
    deliver_run_event(event);
    cleanup_before_exit();
    end_process(0);
}

}  // namespace tw::fw::gtk
