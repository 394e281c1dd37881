// The page commands `status`, `restart` and `show_log`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/handle.hpp"
#include "shell/state.hpp"

namespace tw::shell {

using StartServerFn = std::function<void(SharedRef, std::uint16_t)>;

// What the commands do beyond reading and writing `Shared`, injectable for tests.
struct CommandIo {
    StartServerFn start_server;
    std::function<void()> show_log;
};

const CommandIo& real_command_io();

// The page-command handler: names match byte for byte; any other name is not
// handled and gets no answer.
bool dispatch_command(fw::PageCall& call);
// The same with its seams; a separate name so the handler stays unambiguous.
bool dispatch_command_with(fw::PageCall& call, const CommandIo& io);

// The twelve fields of `Shared` as one compact JSON object, in field order;
// all false, empty and 0 when the lock is poisoned.
std::string status_reply_json(const SharedRef& shared);

// Unless a restart or recovery runs: resets `ready`, `error` and `phase`, then
// runs the start-up sequence on a restart thread.
void restart(const SharedRef& shared, const StartServerFn& start_server_fn);

// Body of the restart thread.
void run_restart(SharedRef shared, std::uint16_t port, const StartServerFn& start_server_fn);

// Reveals the log file in the desktop's file manager, or opens its folder;
// returns at once, failures ignored.
void show_log();

}  // namespace tw::shell
