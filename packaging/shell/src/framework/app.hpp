// Our window framework's application builder, application and window builder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/context.hpp"
#include "framework/handle.hpp"

namespace tw::fw {

enum class Module { Dialog, Opener, Clipboard };

struct Rgba {
    std::uint8_t r, g, b, a;
};

using PageLoadHook = std::function<void(const AppHandle& app, const std::string& label,
                                        const std::string& url, PageLoadEvent event)>;
// A page the window could not show: a failed load, or a page whose web
// process keeps ending; `url` is its address and `reason` says why, in plain words.
// A failed load is reported here before its Finished goes to the page-load hook.
using PageFailureHook = std::function<void(const AppHandle& app, const std::string& label,
                                           const std::string& url, const std::string& reason)>;

// A page leaving our origin for the web that has not committed within this is
// given up: the window must not wait on a silent server for ever.
inline constexpr std::chrono::seconds DEPARTURE_LIMIT{30};

struct WindowConfig {
    std::string label;
    std::string url;  // a path at the application's own origin, e.g. "index.html"
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool center = false;
    bool maximized = false;
    Rgba background{255, 255, 255, 255};
    std::vector<std::string> main_frame_init_scripts;  // document start, top frame only
    PageLoadHook on_page_load;
    PageFailureHook on_page_failure;
    std::chrono::milliseconds departure_limit = DEPARTURE_LIMIT;
};

struct WindowBuilt {
    std::optional<std::string> url;  // the webview's current address, when it reports one
};

// What the setup hook receives: the handle plus main-thread-only operations.
class SetupContext {
public:
    virtual ~SetupContext() = default;
    virtual const AppHandle& handle() const = 0;
    virtual std::variant<WindowBuilt, std::string> build_window(const WindowConfig& config) = 0;
};

using CommandHandler = std::function<bool(PageCall& call)>;
using SetupHook = std::function<std::optional<std::string>(SetupContext& app)>;
using WindowEventHandler =
    std::function<void(const AppHandle& app, const std::string& label, WindowEvent& event)>;
using RunEventHandler = std::function<void(const AppHandle& app, RunEvent& event)>;

class App {
public:
    struct Impl;
    explicit App(std::unique_ptr<Impl> impl);
    App(App&&) noexcept;
    ~App();
    // Runs the main loop on this thread; never returns.
    [[noreturn]] void run(RunEventHandler handler);

private:
    std::unique_ptr<Impl> impl_;
};

class AppBuilder {
public:
    AppBuilder();
    AppBuilder& module(Module m);
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> value) {
        state_->manage<T>(std::move(value));
        return *this;
    }
    AppBuilder& on_page_command(CommandHandler handler);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowEventHandler handler);
    // Fails with an error text (for example when no display can be opened).
    std::variant<App, std::string> build(Context context);

private:
    std::vector<Module> modules_;
    std::shared_ptr<StateMap> state_;
    CommandHandler command_handler_;
    SetupHook setup_;
    WindowEventHandler window_handler_;
};

}  // namespace tw::fw
