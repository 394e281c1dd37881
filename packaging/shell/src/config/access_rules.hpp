// The two access-rule sets and the access table they resolve to.
#pragma once

#include <vector>

#include "framework/access_resolve.hpp"
#include "framework/context.hpp"

namespace tw::config {

// "local" then "remote-window", as the configuration gives them inline.
std::vector<fw::AccessRuleSetConfig> access_rule_sets();

// The resolved table (102 keys, 123 grants), or an error text and no table.
fw::AccessTableResult build_access_table();

}  // namespace tw::config
