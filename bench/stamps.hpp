// Milestones printed by the bench programs for bench.py to read:
// "EVENT name <CLOCK_MONOTONIC ns> <CLOCK_REALTIME ns> [detail]".
#pragma once

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline long long clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline void stamp(const char* name, const std::string& detail = {}) {
    std::printf("EVENT %s %lld %lld%s%s\n", name, clock_ns(CLOCK_MONOTONIC),
                clock_ns(CLOCK_REALTIME), detail.empty() ? "" : " ", detail.c_str());
    std::fflush(stdout);
}

// Arrival times of the round-trip loop's calls (main thread only); the page's
// clock ticks in whole milliseconds, so each round trip is timed natively as
// the gap between two arrivals.
inline std::vector<long long> ARRIVALS;

inline std::string gaps_in_microseconds() {
    std::string out;
    for (std::size_t i = 1; i < ARRIVALS.size(); ++i) {
        if (!out.empty()) out += ',';
        out += std::to_string((ARRIVALS[i] - ARRIVALS[i - 1]) / 1000);
    }
    return out;
}

}  // namespace bench
