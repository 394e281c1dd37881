/*
 * Builds the two access-rule sets as plain data and hands them to the resolver. "local" gives the
 * main window's own pages the core defaults plus close, minimise and drag. "remote-window" gives
 * pages that match the local server's origin pattern a longer list of window, dialog, clipboard
 * and opener operations.
 */
#include "config/access_rules.hpp"

#include "framework/catalogue.hpp"
#include "framework/url_pattern.hpp"

namespace tw::config {

using fw::allow_permission;
namespace op = fw::op;

std::vector<fw::AccessRuleSetConfig> access_rule_sets() {
    fw::AccessRuleSetConfig local;
    local.identifier = "local";
    local.windows = {"main"};
    local.permissions = {"core:default", allow_permission(op::window_close),
                         allow_permission(op::window_minimize),
                         allow_permission(op::window_start_dragging)};

    fw::AccessRuleSetConfig remote;
    remote.identifier = "remote-window";
    remote.windows = {"main"};
    // Setting remote origins is what makes the resolver add remote-origin grants for every
    // permission in this set.
    remote.remote_origins = std::vector<std::string>{std::string(fw::local_server_origin_pattern)};
    for (const auto key :
         {op::window_set_fullscreen, op::window_is_fullscreen, op::window_maximize,
          op::window_minimize, op::window_close, op::window_unmaximize,
          op::window_internal_toggle_maximize, op::window_start_dragging, op::window_toggle_maximize,
          op::window_is_decorated, op::window_is_maximized, op::dialog_open, op::clipboard_read_text,
          op::opener_open_url})
        remote.permissions.push_back(allow_permission(key));
    // The key must be the exact permission text pushed above, or the resolver rejects the set. It
    // limits the opener to http and https globs and has no deny objects.
    remote.scopes[allow_permission(op::opener_open_url)] =
        fw::CallScope{{R"({"url":"https://**"})", R"({"url":"http://**"})"}, {}};

    return {local, remote};
}

// The result is passed on unchanged; the caller must check for a missing table.
fw::AccessTableResult build_access_table() { return fw::resolve_access_rules(access_rule_sets()); }

}  // namespace tw::config
