/*
 * Builds the permission catalogue from static tables that are made once, on first use.
 * `default_sets` lists each area's harmless operations. `named_sets` turns those into sets of
 * allow-permission names and adds `core:default`, which is made of every area set.
 * `all_operations` is the default operations followed by the extra actions. `expand_permission`
 * walks a name down through the named sets to single allow or deny permissions. It checks each one
 * against `all_operations`, drops repeats, and refuses a result that mixes allow and deny.
 */
#include "framework/catalogue.hpp"

#include <algorithm>
#include <map>

namespace tw::fw {
namespace {

using namespace op;

// Each area's default set: its read-only queries and harmless plumbing.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& default_sets() {
    // A function-local static, so it is built once on first call; its string_views point at the
    // inline constexpr literals of catalogue.hpp and stay valid for the whole program.
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> sets = {
        {"app:default",
         {app_name, app_version, app_identifier, app_bundle_type, app_framework_version,
          app_supports_multiple_windows, app_register_listener, app_remove_listener}},
        {"event:default", {event_listen, event_unlisten, event_emit, event_emit_to}},
        {"image:default", {image_from_bytes, image_from_path, image_from_rgba, image_rgba, image_size}},
        {"menu:default",
         {menu_new, menu_create_default, menu_append, menu_prepend, menu_insert, menu_remove,
          menu_remove_at, menu_items, menu_get, menu_popup, menu_set_as_app_menu,
          menu_set_as_window_menu, menu_set_as_help_menu, menu_set_as_windows_menu, menu_text,
          menu_is_checked, menu_is_enabled, menu_set_text, menu_set_checked, menu_set_enabled,
          menu_set_icon, menu_set_accelerator}},
        {"path:default",
         {path_resolve_directory, path_resolve, path_normalize, path_join, path_dirname,
          path_extname, path_basename, path_is_absolute}},
        {"resources:default", {resources_close}},
        {"tray:default",
         {tray_new, tray_get_by_id, tray_remove_by_id, tray_set_icon, tray_set_template_icon,
          tray_set_icon_template_flag, tray_set_menu, tray_set_show_menu_on_left_click,
          tray_set_temp_dir, tray_set_title, tray_set_tooltip, tray_set_visible}},
        {"webview:default", {webview_list, webview_position, webview_size, webview_toggle_devtools}},
        {"window:default",
         {window_list, window_available_monitors, window_current_monitor, window_primary_monitor,
          window_monitor_from_point, window_cursor_position, window_inner_position,
          window_outer_position, window_inner_size, window_outer_size, window_scale_factor,
          window_theme, window_title, window_is_always_on_top, window_is_closable,
          window_is_decorated, window_is_enabled, window_is_focused, window_is_fullscreen,
          window_is_maximizable, window_is_maximized, window_is_minimizable, window_is_minimized,
          window_is_resizable, window_is_visible, window_internal_toggle_maximize,
          window_activity_name, window_scene_identifier}},
    };
    // The same vector is returned on every call, which is what lets `all_operations` and
    // `named_sets` keep views into it.
    return sets;
}

// Named sets, by name, with their members as permission names.
const std::map<std::string, std::vector<std::string>, std::less<>>& named_sets() {
    // An immediately invoked lambda builds the map once; `std::less<>` allows lookup by
    // string_view without building a std::string.
    static const auto sets = [] {
        std::map<std::string, std::vector<std::string>, std::less<>> out;
        // Collects the area set names themselves, so `core:default` nests sets and expands two
        // levels deep: core, then for example `app:default`, then each permission.
        std::vector<std::string> core;
        for (const auto& [name, ops] : default_sets()) {
            // `operator[]` creates the entry, so a repeated area name would append to the same
            // member list rather than replace it.
            auto& members = out[std::string(name)];
            // Each operation key becomes its allow name, e.g. "event:listen" becomes
            // "event:allow_listen", which `expand_into` later maps back to the key.
            for (auto key : ops) members.push_back(allow_permission(key));
            core.emplace_back(name);
        }
        // Assigned after the loop, so it holds every area default set in `default_sets` order.
        out["core:default"] = std::move(core);
        return out;
    }();
    return sets;
}

// A set nested deeper than this is a cycle in the catalogue.
constexpr int max_set_depth = 8;

// Appends the operations a name stands for to `out` and records in the flags which kind was seen;
// false on any unknown name or on nesting past `max_set_depth`.
bool expand_into(std::string_view name, int depth, ExpandedPermission& out, bool& deny_seen,
                 bool& allow_seen) {
    // Depth counts nesting from the caller's name at 0; the catalogue's deepest path is core (0),
    // an area set (1) and a permission (2).
    if (depth > max_set_depth) return false;
    // Named sets are looked up first, so a set name is never parsed as a single permission.
    if (auto set = named_sets().find(name); set != named_sets().end()) {
        for (const auto& member : set->second)
            if (!expand_into(member, depth + 1, out, deny_seen, allow_seen)) return false;
        return true;
    }
    const auto colon = name.find(':');
    // A name with no colon can be neither a set nor a permission.
    if (colon == std::string_view::npos) return false;
    const auto area = name.substr(0, colon);
    auto rest = name.substr(colon + 1);
    bool deny = false;
    // For example "window:allow_close" gives area "window", rest "close" and key "window:close".
    if (rest.starts_with("allow_")) {
        rest.remove_prefix(6);
    } else if (rest.starts_with("deny_")) {
        rest.remove_prefix(5);
        deny = true;
    } else {
        // Neither prefix: for example "dialog:default" is not a named set and ends here, so the
        // module areas have no default set.
        return false;
    }
    const std::string key = std::string(area) + ":" + std::string(rest);
    const auto& ops = all_operations();
    // A linear search over the whole catalogue; only keys that `all_operations` lists can be
    // granted or denied.
    const auto it = std::find(ops.begin(), ops.end(), key);
    if (it == ops.end()) return false;
    (deny ? deny_seen : allow_seen) = true;
    // Keeps only the first occurrence, so overlapping sets do not repeat an operation; `*it` is a
    // view into the static table, so it outlives this call.
    if (std::find(out.operations.begin(), out.operations.end(), *it) == out.operations.end())
        out.operations.push_back(*it);
    return true;
}

}  // namespace

// Default-set operations come first, in `default_sets` order, then the actions listed below; the
// result is built once and its views point at constexpr literals.
const std::vector<std::string_view>& all_operations() {
    static const std::vector<std::string_view> ops = [] {
        std::vector<std::string_view> out;
        for (const auto& [name, keys] : default_sets()) out.insert(out.end(), keys.begin(), keys.end());
        // These keys belong to no named set, so they can be granted or denied only by their own
        // `area:allow_` or `area:deny_` names.
        for (auto key : {window_close, window_minimize, window_start_dragging, window_set_fullscreen,
                         window_maximize, window_unmaximize, window_toggle_maximize, window_set_title,
                         window_set_size, window_show, window_hide, window_set_focus,
                         clipboard_read_text, clipboard_write_text, dialog_open, dialog_save,
                         dialog_message, opener_open_url, opener_open_path})
            out.push_back(key);
        return out;
    }();
    return ops;
}

// Starts the walk at depth 0 with empty flags; the caller receives nothing, rather than a partial
// list, on any failure.
std::optional<ExpandedPermission> expand_permission(std::string_view name) {
    ExpandedPermission out;
    bool deny_seen = false, allow_seen = false;
    if (!expand_into(name, 0, out, deny_seen, allow_seen)) return std::nullopt;
    // A set mixing allow and deny members has no single meaning.
    if (deny_seen && allow_seen) return std::nullopt;
    // When expansion succeeds and the kinds are not mixed, the result's kind follows `deny_seen`.
    out.deny = deny_seen;
    return out;
}

// Splits at the first colon and inserts "allow_" after it, the inverse of the parsing in
// `expand_into`.
std::string allow_permission(std::string_view operation_key) {
    const auto colon = operation_key.find(':');
    return std::string(operation_key.substr(0, colon)) + ":allow_" +
           std::string(operation_key.substr(colon + 1));
}

}  // namespace tw::fw
