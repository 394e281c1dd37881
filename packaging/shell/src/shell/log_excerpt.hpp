// The server log's last lines, as quoted in start-up failure texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::shell {

std::string log_tail(std::uint64_t start, std::size_t n);
std::string log_tail_message(std::uint64_t start);
bool port_conflict_in_log(const std::string& tail);

}  // namespace tw::shell
