// Tarnwick shell entry: reads the port, creates the shared record, configures
// the window framework, builds the context on its own thread and runs the loop.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "config/app_context.hpp"
#include "config/assets.hpp"
#include "framework/app.hpp"
#include "shell/entry.hpp"
#include "shell/port.hpp"
#include "shell/run_events.hpp"
#include "shell/state.hpp"

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

struct ContextSlot {
    tw::fw::AssetTable assets;
    std::optional<tw::fw::Context> context;
    std::string failure;
};

void* context_thread(void* arg) {
    auto* slot = static_cast<ContextSlot*>(arg);
    try {
        slot->context = tw::config::build_app_context(std::move(slot->assets));
    } catch (const std::exception& e) {
        slot->failure = e.what();
    } catch (...) {
        slot->failure = "unknown failure";
    }
    return nullptr;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

tw::fw::Context build_context_on_big_stack() {
    ContextSlot slot{tw::config::asset_table(), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread, &slot);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) +
             " (os error " + std::to_string(rc) + ")");
    pthread_join(thread, nullptr);
    if (!slot.context)
        fail("error: the generated application context failed during its creation: " +
             slot.failure);
    return std::move(*slot.context);
}

}  // namespace

int main() {
    using namespace tw;
    // A launcher may have left SIGCHLD ignored, and then the system reaps our
    // children and their ends are never seen. Set before any thread or child.
    struct sigaction child_default {};
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    sigaction(SIGCHLD, &child_default, nullptr);
    const std::uint16_t port = shell::server_port();
    shell::SharedRef shared = shell::make_shared_state(port);

    fw::AppBuilder builder = shell::configure_app(shared, port);

    auto built = builder.build(build_context_on_big_stack());
    if (auto* error = std::get_if<std::string>(&built))
        fail("Tarnwick shell failed to start: " + *error);
    std::get<fw::App>(built).run(
        [](const fw::AppHandle& app, fw::RunEvent& event) { shell::on_run_event(app, event); });
}
