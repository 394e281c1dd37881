/*
 * Decides whether a page call may run. check_call sorts the calling page into own origin or
 * foreign, and any matching deny grant refuses the call. Otherwise the call is admitted if some
 * allow grant matches, and the scopes of the matching grants are gathered. url_scope_admits then
 * tests a URL against those gathered scopes' JSON allow and deny objects.
 */
#include "framework/access.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "framework/glob.hpp"
#include "framework/url.hpp"
#include "framework/url_pattern.hpp"

namespace tw::fw {
namespace {

// Null entries never match, and an empty list matches no label.
bool any_matches(const std::vector<std::shared_ptr<const Glob>>& globs, const std::string& label) {
    return std::any_of(globs.begin(), globs.end(),
                       [&](const auto& glob) { return glob && glob->matches(label); });
}

struct Page {
    std::optional<Url> url;
    bool own = false;
};

// Either label list may match. After that, own-origin grants fit only own pages, and remote grants
// only foreign pages whose address parsed and fits the pattern.
bool grant_matches(const CommandGrant& grant, const CallSite& site, const Page& page) {
    if (!any_matches(grant.window_patterns, site.window_label) &&
        !any_matches(grant.webview_patterns, site.webview_label))
        return false;
    if (grant.origin == OriginKind::OwnOrigin) return page.own;
    return !page.own && page.url && grant.remote_pattern && grant.remote_pattern->matches(*page.url);
}

const std::vector<CommandGrant>* grants_of(const std::map<std::string, std::vector<CommandGrant>>& map,
                                           const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The "url" glob of one scope object; nothing when the object is malformed.
std::optional<Glob> url_glob(const std::string& object_json) {
    // With exceptions off, bad JSON parses to a discarded value, which is not an object, so it
    // yields nothing.
    const auto object = nlohmann::json::parse(object_json, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    const auto url = object.find("url");
    if (url == object.end() || !url->is_string()) return std::nullopt;
    return Glob::compile(url->get<std::string>());
}

}  // namespace

bool is_own_origin(const std::string& page_url, const std::string& own_scheme,
                   const std::string& own_host) {
    const auto url = parse_url(page_url);
    return url && url->scheme == own_scheme && url->host == own_host;
}

AccessDecision check_call(const AccessTable& table, const std::string& operation_key,
                          const CallSite& site, const std::string& own_scheme,
                          const std::string& own_host) {
    Page page;
    page.url = parse_url(site.page_url);
    // Scheme and host must both equal the framework's own. An unparsable address counts as foreign
    // but also fails every remote grant, so it matches nothing.
    page.own = page.url && page.url->scheme == own_scheme && page.url->host == own_host;

    AccessDecision decision;
    // Deny wins: one matching deny grant returns the unadmitted default, whatever the allow grants
    // say.
    if (const auto* denied = grants_of(table.denied, operation_key))
        for (const auto& grant : *denied)
            if (grant_matches(grant, site, page)) return decision;

    const auto* allowed = grants_of(table.allowed, operation_key);
    if (!allowed) return decision;
    bool matched = false;
    for (const auto& grant : *allowed) {
        if (!grant_matches(grant, site, page)) continue;
        matched = true;
        // A grant without a scope still admits the call. Scope pointers are deduplicated, so a
        // scope shared by several keys' grants appears once.
        if (!grant.scope_id) continue;
        const auto scope = table.scopes.find(*grant.scope_id);
        // A fresh decision is returned, which drops any scopes already gathered.
        if (scope == table.scopes.end()) return AccessDecision{};
        if (std::find(decision.scopes.begin(), decision.scopes.end(), &scope->second) ==
            decision.scopes.end())
            decision.scopes.push_back(&scope->second);
    }
    decision.admitted = matched;
    if (!matched) decision.scopes.clear();
    return decision;
}

bool url_scope_admits(const std::vector<const CallScope*>& scopes, std::string_view url) {
    bool allowed = false;
    // Deny objects are checked in every scope, and any match ends the check with false, even after
    // an allow matched earlier. An allow object that cannot be read is simply skipped. With the
    // opener's scope, a URL matching neither allow glob returns false.
    for (const auto* scope : scopes) {
        for (const auto& object : scope->deny_json) {
            // A deny object that cannot be read denies everything.
            const auto glob = url_glob(object);
            if (!glob || glob->matches(url)) return false;
        }
        for (const auto& object : scope->allow_json) {
            const auto glob = url_glob(object);
            if (glob && glob->matches(url)) allowed = true;
        }
    }
    return allowed;
}

}  // namespace tw::fw
