// Per-origin access rules for page calls: the resolved table and the check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::fw {

class UrlPattern;  // compiled URL Pattern (url_pattern.hpp)
class Glob;        // compiled glob (glob.hpp)

struct CallScope {
    std::vector<std::string> allow_json;  // JSON objects, e.g. {"url":"https://**"}
    std::vector<std::string> deny_json;
};

enum class OriginKind { OwnOrigin, RemoteOrigin };

struct CommandGrant {
    OriginKind origin = OriginKind::OwnOrigin;
    std::shared_ptr<const UrlPattern> remote_pattern;  // RemoteOrigin only
    std::string remote_source;                          // RemoteOrigin only
    std::vector<std::shared_ptr<const Glob>> window_patterns;
    std::vector<std::shared_ptr<const Glob>> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

struct AccessTable {
    std::map<std::string, std::vector<CommandGrant>> allowed;  // ordered by operation key
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, CallScope> scopes;
};

struct CallSite {
    std::string window_label;
    std::string webview_label;
    std::string page_url;  // the calling document's own address
};

struct AccessDecision {
    bool admitted = false;
    std::vector<const CallScope*> scopes;  // of the matching grants
};

// own_origin_scheme/host: where the framework serves the asset table.
bool is_own_origin(const std::string& page_url, const std::string& own_scheme,
                   const std::string& own_host);

// Fails closed: an empty table, an unparsable page address or a grant naming
// a scope the table lacks admits nothing.
AccessDecision check_call(const AccessTable& table, const std::string& operation_key,
                          const CallSite& site, const std::string& own_scheme,
                          const std::string& own_host);

// The URL opener's scope check: `url` must match the "url" glob of an allow
// object of some scope and of no deny object. No scope admits nothing.
bool url_scope_admits(const std::vector<const CallScope*>& scopes, std::string_view url);

}  // namespace tw::fw
