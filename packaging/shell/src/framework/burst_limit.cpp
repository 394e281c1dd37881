/*
 * Keeps a sliding window of recent event times, dropping expired ones before each new event is
 * counted.
 */
#include "framework/burst_limit.hpp"

namespace tw::fw {

bool BurstLimit::note(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= span_) recent_.pop_front();
    recent_.push_back(now);
    return static_cast<int>(recent_.size()) >= limit_;
}

}  // namespace tw::fw
