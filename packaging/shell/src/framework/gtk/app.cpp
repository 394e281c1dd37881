// The application builder and the application over GTK's main loop.
#include "framework/app.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "framework/gtk/icons.hpp"
#include "framework/gtk/own_scheme.hpp"
#include "framework/gtk/quit_triggers.hpp"
#include "framework/gtk/runtime.hpp"
#include "framework/gtk/window_builder.hpp"

namespace tw::fw {

namespace {

// GTK and the web context are process-wide: one application per process.
std::atomic<bool> APP_BUILT{false};

// The context handed to the setup hook. It holds its own reference to the runtime and takes the
// application handle once, at construction. Building a window goes to gtk::build_window with that
// runtime, so a window built during setup belongs to the same runtime that later delivers its
// events.
class GtkSetupContext final : public SetupContext {
public:
    explicit GtkSetupContext(std::shared_ptr<gtk::Runtime> runtime)
        : runtime_(std::move(runtime)), handle_(runtime_->handle()) {}
    const AppHandle& handle() const override { return handle_; }
    std::variant<WindowBuilt, std::string> build_window(const WindowConfig& config) override {
        return gtk::build_window(runtime_, config);
    }

private:
    std::shared_ptr<gtk::Runtime> runtime_;
    AppHandle handle_;
};

// Names the display that failed: DISPLAY first, then WAYLAND_DISPLAY when DISPLAY is unset or
// empty. With DISPLAY=":0" the text is "cannot open display: :0". With neither set it is just
// "cannot open display".
std::string display_failure() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) name = std::getenv("WAYLAND_DISPLAY");
    std::string text = "cannot open display";
    if (name && *name) text += std::string(": ") + name;
    return text;
}

// Setup hook first, then Ready: the hook sees no window and no event before it.
gboolean start_application(gpointer data) {
    // The data is the heap copy of the runtime pointer made in App::run. The idle source owns it
    // and release_runtime frees it after this returns, so only the dereferenced runtime may be
    // used here and it must not be stored.
    auto& runtime = *static_cast<std::shared_ptr<gtk::Runtime>*>(data);
    if (const auto& setup = runtime->handlers().setup) {
        GtkSetupContext context(runtime);
        std::optional<std::string> error;
        // A throwing hook is handled like one that returns an error: its text is printed to stderr
        // and gtk::end_process is called with 101. A non-standard exception is reported as
        // "unknown exception".
        try {
            error = setup(context);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown exception";
        }
        if (error) {
            std::fprintf(stderr, "Failed to setup app: %s\n", error->c_str());
            gtk::end_process(101);
        }
    }
    // Ready is delivered whether or not a setup hook was given, and only after a hook has returned
    // without error.
    RunEvent ready{RunEventKind::Ready, std::nullopt, {}};
    runtime->deliver_run_event(ready);
    return G_SOURCE_REMOVE;
}

void release_runtime(gpointer data) { delete static_cast<std::shared_ptr<gtk::Runtime>*>(data); }

}  // namespace

struct App::Impl {
    std::shared_ptr<gtk::Runtime> runtime;
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App::~App() = default;

// The run handler is installed before the start source is queued, so it is in place when Ready is
// delivered. gtk_main blocks until the loop quits, and only then is runtime->finish called.
void App::run(RunEventHandler handler) {
    auto runtime = impl_->runtime;
    runtime->set_run_handler(std::move(handler));
    gtk::watch_quit_signals(runtime);
    // The source gets its own heap copy of the shared pointer, which keeps the runtime alive until
    // the source is removed. High priority makes the start run ahead of ordinary idle work once
    // the loop begins.
    g_idle_add_full(G_PRIORITY_HIGH, start_application, new std::shared_ptr<gtk::Runtime>(runtime),
                    release_runtime);
    gtk_main();
    runtime->finish();
}

AppBuilder::AppBuilder() : state_(std::make_shared<StateMap>()) {}

AppBuilder& AppBuilder::module(Module m) {
    modules_.push_back(m);
    return *this;
}

AppBuilder& AppBuilder::on_page_command(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    window_handler_ = std::move(handler);
    return *this;
}

// The display is checked before APP_BUILT is set. A build that fails for want of a display
// therefore leaves the flag clear and can be retried; any later build after a success is refused.
std::variant<App, std::string> AppBuilder::build(Context context) {
    // No argv: the shell takes no options, and GTK must not take any either.
    if (!gtk_init_check(nullptr, nullptr)) return display_failure();
    if (APP_BUILT.exchange(true)) return std::string("the application is already built");

    auto shared_context = std::make_shared<const Context>(std::move(context));
    // The scheme is registered on the default web context before any window exists, so every view
    // created from it can load the application's own pages.
    gtk::register_own_scheme(webkit_web_context_get_default(), shared_context);
    gtk::set_default_icons(*shared_context);

    // The handlers are moved out of the builder, so its handler fields are left moved-from after a
    // build. The modules are copied. The last Handlers field starts empty.
    gtk::Handlers handlers{modules_, std::move(command_handler_), std::move(setup_),
                           std::move(window_handler_), {}};
    auto runtime = std::make_shared<gtk::Runtime>(std::move(shared_context), state_,
                                                  std::move(handlers));
    return App(std::make_unique<App::Impl>(App::Impl{std::move(runtime)}));
}

}  // namespace tw::fw
