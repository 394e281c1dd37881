// Resolving access-rule sets into the access table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/context.hpp"

namespace tw::fw {

struct AccessTableResult {
    std::optional<AccessTable> table;  // absent whenever `error` is set
    std::string error;
};

// Takes the sets in order; every permission name must be in the catalogue and
// every window/webview glob and remote origin pattern must compile, or there
// is no table at all. Inline scopes get ids 1, 2, … in order of appearance.
AccessTableResult resolve_access_rules(const std::vector<AccessRuleSetConfig>& sets);

}  // namespace tw::fw
