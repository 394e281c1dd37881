/*
 * Builds the framework configuration for the shell from the shared state, the port and the setup
 * seams. The shared state becomes managed state, and each page command goes to dispatch_command.
 * The setup hook hands three references to the shared state, plus the port and the seams, to
 * setup_app, and window events go to on_window_event. The builder is returned unstarted, so the
 * caller decides when the hooks run.
 */
#include "shell/entry.hpp"

#include "shell/close.hpp"
#include "shell/commands.hpp"

namespace tw::shell {

fw::AppBuilder configure_app(const SharedRef& shared, std::uint16_t port,
                             const SetupSeams& seams) {
    // Three references for the setup hook: the start-up, the watch, the page-load hook.
    SharedRef for_startup = shared, for_watch = shared, for_page_load = shared;
    fw::AppBuilder builder;
    builder.module(fw::Module::Dialog).module(fw::Module::Opener).module(fw::Module::Clipboard);
    builder.manage<SharedCell>(shared);
    builder.on_page_command([](fw::PageCall& call) { return dispatch_command(call); });
    // The hook runs later than this call, so `=` copies the three references and the port into the
    // closure to keep them alive; only `seams` is held by reference.
    builder.setup([=, &seams](fw::SetupContext& app) {
        return setup_app(app, for_startup, for_watch, for_page_load, port, seams);
    });
    builder.on_window_event([](const fw::AppHandle& app, const std::string& label,
                               fw::WindowEvent& event) { on_window_event(app, label, event); });
    return builder;
}

}  // namespace tw::shell
