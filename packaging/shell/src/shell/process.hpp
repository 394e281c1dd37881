// Starting helper programs from argument lists (never through a shell).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/paths.hpp"

namespace tw::shell {

// The system's description of the error number, e.g. "No such file or
// directory (os error 2)".
std::string os_error_text(int err);

// Starts the command (environment = ours with the overrides) with the given
// standard descriptors (-1: inherit); every other descriptor stays closed.
// A child not tied to its starter gets a session of its own, every signal at
// its default disposition and none blocked.
std::optional<SpawnError> spawn_command(const Command& cmd, int stdin_fd, int stdout_fd,
                                        int stderr_fd, pid_t* pid_out);

struct Captured {
    std::string out;
    std::string err;
    int wait_status = 0;
};

// Runs to its end with stdin from /dev/null and both outputs captured;
// nothing when it cannot be started.
std::optional<Captured> run_capture(const Command& cmd);

// Waits for the end of one child and reaps it; its raw wait status, 0 when
// the wait fails.
int wait_for(pid_t pid);

// Starts a program and does not wait for it; it is reaped by a thread of its own.
void start_detached(const std::vector<std::string>& argv);

// A thread of its own waits for the child's end and reaps it.
void reap_when_ended(pid_t pid);

// kill(2) with SIGKILL on a guarded id (1 .. INT_MAX); the outcome is ignored.
void kill_process(std::uint32_t pid);

}  // namespace tw::shell
