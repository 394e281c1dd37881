// The application context that the framework is built from.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/access.hpp"

namespace tw::fw {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    bool operator==(const SemVer&) const = default;
};
// Semantic Versioning 2.0.0 grammar; nothing when the text does not parse.
std::optional<SemVer> parse_semver(std::string_view text);

struct AppIdentity {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
    bool operator==(const AppIdentity&) const = default;
};

struct AccessRuleSetConfig {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;  // in order; scoped ones named in `scopes`
    std::optional<std::vector<std::string>> remote_origins;
    bool local = true;
    std::map<std::string, CallScope> scopes;  // inline scope, by permission name
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;
    bool global_page_api = true;
    std::vector<std::string> access_rule_sets;  // identifiers, in order
};

// One embedded file, Brotli-compressed; decompressed on lookup.
struct AssetEntry {
    std::string key;
    const unsigned char* data;
    std::size_t size;
};

class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {}
    // Exact key; nothing when absent or undecodable.
    std::optional<std::string> get(std::string_view key) const;
    std::vector<std::string> keys() const;
    std::vector<std::string> csp_hashes(std::string_view key) const { (void)key; return {}; }

private:
    std::vector<AssetEntry> entries_;
};

struct RawImage {
    const unsigned char* rgba = nullptr;
    std::uint32_t width = 0, height = 0;
};

struct Context {
    AppConfig config;
    AssetTable assets;
    RawImage window_icon;
    std::vector<unsigned char> app_icon;  // PNG
    AppIdentity identity;
    AccessTable access;
    std::vector<std::string_view> page_scripts;  // core, clipboard, dialog, opener
    // The window icon scaled to the sizes window managers show, smallest first.
    std::vector<RawImage> scaled_window_icons;
};

}  // namespace tw::fw
