// Asking an older copy of the workspace that holds the port to leave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/state.hpp"
#include "shell/timing.hpp"

namespace tw::shell {

// Process ids from lsof's output lines; other lines are skipped.
std::vector<std::uint32_t> parse_pid_lines(const std::string& output);

// True when the port is free at the end. Once the shell quits, no listener
// is looked up or ended: false when the quit request alone did not free it.
bool evict_port_holder(const SharedRef& shared, std::uint16_t port,
                       const Timing& timing = real_timing());

}  // namespace tw::shell
