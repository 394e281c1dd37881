/*
 * Checks judge_departure on one table of facts: only the first row yields Leave; a frame count of
 * 1 or no answer, or a page no longer ours, keeps the navigation InPlace; a later load or a
 * replaced view gives Drop.
 */
#include <gtest/gtest.h>

#include "framework/departure.hpp"

using tw::fw::DepartureFacts;
using tw::fw::DepartureVerdict;
using tw::fw::judge_departure;

TEST(Departure, OnlyTheShownOwnPageWithoutFramesLeavesAndALaterLoadDropsIt) {
    struct Case {
        const char* label;
        DepartureFacts facts;
        DepartureVerdict verdict;
    };
    // Every row differs from the first in exactly one field, so each verdict is tied to a single
    // fact.
    const Case cases[] = {
        {"own page without frames", {true, 4, 4, true, 0}, DepartureVerdict::Leave},
        {"a frame may be the one navigating", {true, 4, 4, true, 1}, DepartureVerdict::InPlace},
        {"the page did not answer", {true, 4, 4, true, std::nullopt}, DepartureVerdict::InPlace},
        {"the page is no longer ours", {true, 4, 4, false, 0}, DepartureVerdict::InPlace},
        // A recovery's way back to the start page started while the page was asked.
        {"a later load started", {true, 4, 5, true, 0}, DepartureVerdict::Drop},
        {"a later load that failed in place", {true, 4, 6, true, 0}, DepartureVerdict::Drop},
        {"the view was replaced", {false, 4, 4, true, 0}, DepartureVerdict::Drop},
    };
    for (const Case& c : cases) EXPECT_EQ(judge_departure(c.facts), c.verdict) << c.label;
}
