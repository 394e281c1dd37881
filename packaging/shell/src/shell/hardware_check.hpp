// The first-run hardware check: a one-line verdict from the workspace's own
// check module, shown on the start page's first-run card.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/paths.hpp"
#include "shell/state.hpp"

namespace tw::shell {

// The server's runtime and environment with the check's five arguments.
Command hardware_check_command(const std::string& resources, const std::string& support);

// The first line of the output containing "Verdict:", trimmed.
std::optional<std::string> verdict_line(std::string_view output);

// Runs the check to its end and stores its verdict in `hw_line`; the check
// ends with the shell at the latest. Silent on every failure.
void run_hardware_check(const std::string& resources, const std::string& support,
                        const SharedRef& shared);

// Starts run_hardware_check on a detached thread of its own; the system's
// error text when the thread cannot be started.
std::optional<std::string> start_hardware_check(const std::string& resources,
                                                const std::string& support,
                                                const SharedRef& shared);

}  // namespace tw::shell
