#include "framework/departure.hpp"

namespace tw::fw {

DepartureVerdict judge_departure(const DepartureFacts& facts) {
    // A load started meanwhile (a recovery's way back) replaced the page that asked.
    if (!facts.view_still_shown || facts.starts_now != facts.starts_when_asked)
        return DepartureVerdict::Drop;
    // Without frames, only the page itself can be navigating.
    if (facts.showing_own && facts.frames == 0) return DepartureVerdict::Leave;
    return DepartureVerdict::InPlace;
}

}  // namespace tw::fw
