// Tells when the same event keeps coming back: `limit` of them within `span`.
#pragma once

#include <chrono>
#include <deque>

namespace tw::fw {

class BurstLimit {
public:
    using Clock = std::chrono::steady_clock;

    BurstLimit(int limit, std::chrono::milliseconds span) : limit_(limit), span_(span) {}

    // Notes one event at `now`; true when it makes `limit` within the last `span`.
    bool note(Clock::time_point now);

private:
    int limit_;
    std::chrono::milliseconds span_;
    std::deque<Clock::time_point> recent_;
};

}  // namespace tw::fw
