// The server log's last lines, as quoted in start-up failure texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::shell {

std::string log_tail(std::uint64_t start, std::size_t n);
std::string log_tail_message(std::uint64_t start);
// The excerpt's place when the log could not take the server's output.
std::string log_failure_message(const std::string& log_path, const std::string& reason);
bool port_conflict_in_log(const std::string& tail);

}  // namespace tw::shell
