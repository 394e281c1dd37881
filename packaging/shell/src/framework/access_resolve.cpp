/*
 * Turns rule-set configs into an AccessTable. For each set, the label globs and remote origin
 * patterns are compiled and each permission is expanded to its operation keys. Per key, one grant
 * goes to the deny or allow map for the own origin when the set is local, plus one per remote
 * origin. The first error in any set returns no table, with a message naming that set.
 */
#include "framework/access_resolve.hpp"

#include <algorithm>

#include "framework/catalogue.hpp"
#include "framework/glob.hpp"
#include "framework/url_pattern.hpp"

namespace tw::fw {
namespace {

// Stops at the first bad pattern and writes its text to error.
std::optional<std::vector<std::shared_ptr<const Glob>>> compile_globs(
    const std::vector<std::string>& patterns, std::string& error) {
    std::vector<std::shared_ptr<const Glob>> out;
    for (const auto& pattern : patterns) {
        auto glob = Glob::compile(pattern);
        if (!glob) {
            error = "invalid label pattern '" + pattern + "'";
            return std::nullopt;
        }
        out.push_back(std::make_shared<const Glob>(std::move(*glob)));
    }
    return out;
}

AccessTableResult failure(const AccessRuleSetConfig& set, const std::string& why) {
    return {std::nullopt, "access rule set '" + set.identifier + "': " + why};
}

}  // namespace

AccessTableResult resolve_access_rules(const std::vector<AccessRuleSetConfig>& sets) {
    AccessTable table;
    // Scope ids count up from 1 across all sets, one per scoped permission. Grants for every key
    // of that permission share the same scope entry.
    std::uint64_t next_scope_id = 1;
    for (const auto& set : sets) {
        std::string error;
        const auto windows = compile_globs(set.windows, error);
        // Webviews are compiled only if windows succeeded, so error holds the first failure.
        const auto webviews = windows ? compile_globs(set.webviews, error) : std::nullopt;
        if (!windows || !webviews) return failure(set, error);

        std::vector<RemotePattern> remotes;
        // A set with no remote origins adds only own-origin grants.
        for (const auto& origin : set.remote_origins.value_or(std::vector<std::string>{})) {
            auto remote = compile_remote_pattern(origin, error);
            if (!remote) return failure(set, "remote origin '" + origin + "': " + error);
            remotes.push_back(std::move(*remote));
        }

        for (const auto& name : set.permissions) {
            const auto expanded = expand_permission(name);
            if (!expanded) return failure(set, "unknown permission '" + name + "'");
            std::optional<std::uint64_t> scope_id;
            if (const auto scope = set.scopes.find(name); scope != set.scopes.end()) {
                scope_id = next_scope_id++;
                table.scopes[*scope_id] = scope->second;
            }
            // The expansion chooses the map, and grants in denied are checked first by check_call.
            auto& target = expanded->deny ? table.denied : table.allowed;
            for (const auto key : expanded->operations) {
                // Creates the key's list if absent; later sets append to it. A set that is neither
                // local nor remote leaves the list empty, which admits nothing.
                auto& grants = target[std::string(key)];
                CommandGrant grant;
                grant.window_patterns = *windows;
                grant.webview_patterns = *webviews;
                grant.scope_id = scope_id;
                if (set.local) grants.push_back(grant);
                for (const auto& remote : remotes) {
                    CommandGrant remote_grant = grant;
                    remote_grant.origin = OriginKind::RemoteOrigin;
                    // Each grant keeps its own compiled copy.
                    remote_grant.remote_pattern = std::make_shared<const UrlPattern>(*remote.pattern);
                    remote_grant.remote_source = remote.source;
                    grants.push_back(std::move(remote_grant));
                }
            }
        }
        // A scope named for a permission the set does not list is a broken constant.
        for (const auto& [name, scope] : set.scopes) {
            (void)scope;
            // This check runs after grants were added, but failing drops the whole table, so no
            // partial table is returned.
            if (std::find(set.permissions.begin(), set.permissions.end(), name) == set.permissions.end())
                return failure(set, "scope for unlisted permission '" + name + "'");
        }
    }
    return {std::move(table), {}};
}

}  // namespace tw::fw
