/*
 * Supplies the real clocks once, as a function-local static Timing, along with the elapsed-seconds
 * helper.
 */
#include "shell/timing.hpp"

#include <thread>

namespace tw::shell {

const Timing& real_timing() {
    static const Timing timing{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        []() -> std::uint64_t {
            auto since = std::chrono::system_clock::now().time_since_epoch();
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
            // An instant before the epoch gives a negative count, which is clamped to 0.
            return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
        },
    };
    return timing;
}

std::uint64_t whole_seconds(MonoTime from, MonoTime to) {
    if (to <= from) return 0;
    // duration_cast truncates, so 1.9 s gives 1.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace tw::shell
