// Clocks and sleeps behind one seam, so that every timing rule can be walked
// in virtual time by the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tw::shell {

using MonoTime = std::chrono::steady_clock::time_point;

struct Timing {
    std::function<MonoTime()> mono_now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Whole seconds since the UNIX epoch, 0 before it.
    std::function<std::uint64_t()> unix_now;
};

// The real clocks and sleeps.
const Timing& real_timing();

// Whole seconds elapsed between two instants, truncated, never negative.
std::uint64_t whole_seconds(MonoTime from, MonoTime to);

}  // namespace tw::shell
