#include <gtest/gtest.h>

#include "framework/burst_limit.hpp"

using tw::fw::BurstLimit;
using namespace std::chrono_literals;

TEST(BurstLimit, TheThirdEventWithinTheSpanReachesTheLimit) {
    struct Case {
        const char* label;
        std::vector<std::chrono::milliseconds> at;  // since the first event
        std::vector<bool> reached;
    };
    const Case cases[] = {
        {"three within a minute", {0ms, 20s, 59'999ms}, {false, false, true}},
        {"the first has left the span", {0ms, 20s, 60s}, {false, false, false}},
        {"spread out", {0ms, 61s, 122s, 183s}, {false, false, false, false}},
        {"a fourth within the span stays over", {0ms, 1s, 2s, 3s}, {false, false, true, true}},
        {"a quiet minute starts afresh", {0ms, 1s, 2s, 63s, 64s}, {false, false, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BurstLimit limit(3, 1min);
        const auto start = BurstLimit::Clock::time_point{} + 1h;
        std::vector<bool> reached;
        for (auto at : c.at) reached.push_back(limit.note(start + at));
        EXPECT_EQ(reached, c.reached);
    }
}
