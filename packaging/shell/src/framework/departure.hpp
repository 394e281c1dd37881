// What becomes of a navigation of the window's own page to the web, once the
// page has said whether it has frames.
#pragma once

#include <optional>

namespace tw::fw {

enum class DepartureVerdict {
    Leave,    // the page leaves our origin, in a fresh view
    InPlace,  // the navigation goes on in the shown view
    Drop,     // the page that asked is no longer shown: the navigation is given up
};

struct DepartureFacts {
    bool view_still_shown;
    unsigned starts_when_asked;  // the shown view's load starts when the navigation was asked for
    unsigned starts_now;
    bool showing_own;            // the shown view's committed page is at our own origin
    std::optional<int> frames;   // the page's window.length, when it answered with a number
};

DepartureVerdict judge_departure(const DepartureFacts& facts);

}  // namespace tw::fw
