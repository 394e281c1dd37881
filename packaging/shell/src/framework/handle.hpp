// The application handle and the event records of our window framework.
// GTK-free: the shell core and its tests use it without a display.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tw::fw {

// Managed state: one value per type. Registering a type twice or fetching
// one that was never registered is an error.
class StateMap {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [it, fresh] = values_.emplace(std::type_index(typeid(T)), std::move(value));
        if (!fresh) throw std::logic_error("state of this type is already managed");
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end())
            throw std::logic_error("state requested before it was registered with manage()");
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The platform side of a handle. The GTK layer implements it; tests fake it.
// Every method may be called from any thread and never blocks on the main loop:
// window work is posted to it.
class AppBackend {
public:
    virtual ~AppBackend() = default;
    virtual void post(std::function<void()> task) = 0;
    virtual bool has_webview_window(const std::string& label) = 0;
    virtual std::vector<std::string> webview_window_labels() = 0;
    virtual void navigate(const std::string& label, const std::string& url) = 0;
    virtual void eval(const std::string& label, const std::string& script) = 0;
    virtual void destroy_window(const std::string& label) = 0;
    // False when the request cannot be delivered (the loop is gone).
    virtual bool request_exit(int code) = 0;
    virtual void cleanup_before_exit() = 0;
    virtual StateMap& state() = 0;
};

// A copyable, thread-safe handle on the running application.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {}
    bool valid() const { return backend_ != nullptr; }
    AppBackend& backend() const { return *backend_; }
    template <class T>
    std::shared_ptr<T> state() const { return backend_->state().get<T>(); }

private:
    std::shared_ptr<AppBackend> backend_;
};

// A page call addressed to the application (not to a framework module),
// already admitted by the access check. Exactly one of resolve/reject answers it.
struct PageCall {
    std::string command;
    std::string args_json;
    std::string window_label;
    std::string page_url;
    AppHandle app;
    std::function<void(const std::string& json)> resolve;
    std::function<void(const std::string& message)> reject;
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
    RunEventKind kind;
    std::optional<int> exit_code;           // ExitRequested only
    std::function<void()> prevent_exit;     // ExitRequested only
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Resized, Other };

struct WindowEvent {
    WindowEventKind kind;
    std::function<void()> prevent_close;    // CloseRequested only
};

enum class PageLoadEvent { Started, Finished };

}  // namespace tw::fw
