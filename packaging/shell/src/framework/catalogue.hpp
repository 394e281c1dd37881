// The framework's permission catalogue: operation keys ("area:operation"),
// allow/deny permissions naming one operation each, and named permission sets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::fw::op {

// app
inline constexpr std::string_view app_name = "app:name";
// Every app key from `app_name` to `app_remove_listener` is listed in `app:default`, so that one
// set grants them all; each also has its own permission, e.g. "app:allow_version".
inline constexpr std::string_view app_version = "app:version";
inline constexpr std::string_view app_identifier = "app:identifier";
inline constexpr std::string_view app_bundle_type = "app:bundle_type";
inline constexpr std::string_view app_framework_version = "app:framework_version";
inline constexpr std::string_view app_supports_multiple_windows = "app:supports_multiple_windows";
inline constexpr std::string_view app_register_listener = "app:register_listener";
inline constexpr std::string_view app_remove_listener = "app:remove_listener";

// event
inline constexpr std::string_view event_listen = "event:listen";
// All four event keys make up `event:default`, so an event permission set grants listening,
// unlistening and both emit forms together.
inline constexpr std::string_view event_unlisten = "event:unlisten";
inline constexpr std::string_view event_emit = "event:emit";
inline constexpr std::string_view event_emit_to = "event:emit_to";

// image
inline constexpr std::string_view image_from_bytes = "image:from_bytes";
// The image keys are all in `image:default`; catalogue.cpp gives them no deny-only grouping, so
// denying one needs its own name, e.g. "image:deny_from_path".
inline constexpr std::string_view image_from_path = "image:from_path";
inline constexpr std::string_view image_from_rgba = "image:from_rgba";
inline constexpr std::string_view image_rgba = "image:rgba";
inline constexpr std::string_view image_size = "image:size";

// menu
inline constexpr std::string_view menu_new = "menu:new";
// Every menu key, including the setters, belongs to `menu:default`; a grant of that set therefore
// covers editing menus, not only querying them.
inline constexpr std::string_view menu_create_default = "menu:create_default";
inline constexpr std::string_view menu_append = "menu:append";
inline constexpr std::string_view menu_prepend = "menu:prepend";
inline constexpr std::string_view menu_insert = "menu:insert";
inline constexpr std::string_view menu_remove = "menu:remove";
inline constexpr std::string_view menu_remove_at = "menu:remove_at";
inline constexpr std::string_view menu_items = "menu:items";
inline constexpr std::string_view menu_get = "menu:get";
inline constexpr std::string_view menu_popup = "menu:popup";
inline constexpr std::string_view menu_set_as_app_menu = "menu:set_as_app_menu";
inline constexpr std::string_view menu_set_as_window_menu = "menu:set_as_window_menu";
inline constexpr std::string_view menu_set_as_help_menu = "menu:set_as_help_menu";
inline constexpr std::string_view menu_set_as_windows_menu = "menu:set_as_windows_menu";
inline constexpr std::string_view menu_text = "menu:text";
inline constexpr std::string_view menu_is_checked = "menu:is_checked";
inline constexpr std::string_view menu_is_enabled = "menu:is_enabled";
inline constexpr std::string_view menu_set_text = "menu:set_text";
inline constexpr std::string_view menu_set_checked = "menu:set_checked";
inline constexpr std::string_view menu_set_enabled = "menu:set_enabled";
inline constexpr std::string_view menu_set_icon = "menu:set_icon";
inline constexpr std::string_view menu_set_accelerator = "menu:set_accelerator";

// path
inline constexpr std::string_view path_resolve_directory = "path:resolve_directory";
// The path keys are all in `path:default`; catalogue.cpp never expands a partial path set, so
// finer grants go by single names such as "path:allow_join".
inline constexpr std::string_view path_resolve = "path:resolve";
inline constexpr std::string_view path_normalize = "path:normalize";
inline constexpr std::string_view path_join = "path:join";
inline constexpr std::string_view path_dirname = "path:dirname";
inline constexpr std::string_view path_extname = "path:extname";
inline constexpr std::string_view path_basename = "path:basename";
inline constexpr std::string_view path_is_absolute = "path:is_absolute";

// resources
inline constexpr std::string_view resources_close = "resources:close";

// tray
inline constexpr std::string_view tray_new = "tray:new";
// The tray keys are all members of `tray:default`, so `core:default`, which nests that set, grants
// each of them.
inline constexpr std::string_view tray_get_by_id = "tray:get_by_id";
inline constexpr std::string_view tray_remove_by_id = "tray:remove_by_id";
inline constexpr std::string_view tray_set_icon = "tray:set_icon";
inline constexpr std::string_view tray_set_template_icon = "tray:set_template_icon";
inline constexpr std::string_view tray_set_icon_template_flag = "tray:set_icon_template_flag";
inline constexpr std::string_view tray_set_menu = "tray:set_menu";
inline constexpr std::string_view tray_set_show_menu_on_left_click = "tray:set_show_menu_on_left_click";
inline constexpr std::string_view tray_set_temp_dir = "tray:set_temp_dir";
inline constexpr std::string_view tray_set_title = "tray:set_title";
inline constexpr std::string_view tray_set_tooltip = "tray:set_tooltip";
inline constexpr std::string_view tray_set_visible = "tray:set_visible";

// webview
inline constexpr std::string_view webview_list = "webview:list";
// The webview keys make up `webview:default`, including the devtools toggle, so that toggle is
// granted along with the queries.
inline constexpr std::string_view webview_position = "webview:position";
inline constexpr std::string_view webview_size = "webview:size";
inline constexpr std::string_view webview_toggle_devtools = "webview:toggle_devtools";

// window: queries of the default set
inline constexpr std::string_view window_list = "window:list";
// From `window_list` to `window_scene_identifier`, each key is a member of `window:default`; the
// actions further down are not.
inline constexpr std::string_view window_available_monitors = "window:available_monitors";
inline constexpr std::string_view window_current_monitor = "window:current_monitor";
inline constexpr std::string_view window_primary_monitor = "window:primary_monitor";
inline constexpr std::string_view window_monitor_from_point = "window:monitor_from_point";
inline constexpr std::string_view window_cursor_position = "window:cursor_position";
inline constexpr std::string_view window_inner_position = "window:inner_position";
inline constexpr std::string_view window_outer_position = "window:outer_position";
inline constexpr std::string_view window_inner_size = "window:inner_size";
inline constexpr std::string_view window_outer_size = "window:outer_size";
inline constexpr std::string_view window_scale_factor = "window:scale_factor";
inline constexpr std::string_view window_theme = "window:theme";
inline constexpr std::string_view window_title = "window:title";
inline constexpr std::string_view window_is_always_on_top = "window:is_always_on_top";
inline constexpr std::string_view window_is_closable = "window:is_closable";
inline constexpr std::string_view window_is_decorated = "window:is_decorated";
inline constexpr std::string_view window_is_enabled = "window:is_enabled";
inline constexpr std::string_view window_is_focused = "window:is_focused";
inline constexpr std::string_view window_is_fullscreen = "window:is_fullscreen";
inline constexpr std::string_view window_is_maximizable = "window:is_maximizable";
inline constexpr std::string_view window_is_maximized = "window:is_maximized";
inline constexpr std::string_view window_is_minimizable = "window:is_minimizable";
inline constexpr std::string_view window_is_minimized = "window:is_minimized";
inline constexpr std::string_view window_is_resizable = "window:is_resizable";
inline constexpr std::string_view window_is_visible = "window:is_visible";
// This internal toggle is in the default set, while the separate `window_toggle_maximize` below is
// only reachable by its own permission name.
inline constexpr std::string_view window_internal_toggle_maximize = "window:internal_toggle_maximize";
// Along with `window_scene_identifier`, this key ends `window:default` and so ends the default
// part of `all_operations`.
inline constexpr std::string_view window_activity_name = "window:activity_name";
inline constexpr std::string_view window_scene_identifier = "window:scene_identifier";

// window: actions outside the default set
inline constexpr std::string_view window_close = "window:close";
// From `window_close` to `window_set_focus`, no key is in any named set; `all_operations` appends
// them after the defaults, in this order, so only a single permission such as "window:allow_close"
// grants one.
inline constexpr std::string_view window_minimize = "window:minimize";
inline constexpr std::string_view window_start_dragging = "window:start_dragging";
inline constexpr std::string_view window_set_fullscreen = "window:set_fullscreen";
inline constexpr std::string_view window_maximize = "window:maximize";
inline constexpr std::string_view window_unmaximize = "window:unmaximize";
// Distinct from `window_internal_toggle_maximize`: granting `window:default` does not grant this
// key.
inline constexpr std::string_view window_toggle_maximize = "window:toggle_maximize";
inline constexpr std::string_view window_set_title = "window:set_title";
inline constexpr std::string_view window_set_size = "window:set_size";
// Showing and hiding are separate keys, so allowing one and denying the other takes two separate
// names.
inline constexpr std::string_view window_show = "window:show";
inline constexpr std::string_view window_hide = "window:hide";
inline constexpr std::string_view window_set_focus = "window:set_focus";

// modules
inline constexpr std::string_view clipboard_read_text = "clipboard:read_text";
// The clipboard, dialog and opener keys have no default set; "clipboard:default" fails to expand,
// so each must be named as allow or deny.
inline constexpr std::string_view clipboard_write_text = "clipboard:write_text";
inline constexpr std::string_view dialog_open = "dialog:open";
inline constexpr std::string_view dialog_save = "dialog:save";
inline constexpr std::string_view dialog_message = "dialog:message";
// Listed last in `all_operations`, after the dialog keys.
inline constexpr std::string_view opener_open_url = "opener:open_url";
inline constexpr std::string_view opener_open_path = "opener:open_path";

}  // namespace tw::fw::op

namespace tw::fw {

// Every operation the framework knows, in catalogue order.
const std::vector<std::string_view>& all_operations();

// A permission name resolves to one operation ("area:allow_op" / "area:deny_op")
// or to a named set ("area:default", "core:default"), expanded recursively.
struct ExpandedPermission {
    // When true, every operation in `operations` is denied; `expand_permission` never returns a
    // result that mixes allow and deny members.
    bool deny = false;                       // deny permissions fill the denied map
    // Views into the static `all_operations` table, so they stay valid after the call that
    // produced them.
    std::vector<std::string_view> operations;  // in expansion order, no repeats
};
// Nothing when the name is not in the catalogue.
std::optional<ExpandedPermission> expand_permission(std::string_view name);

// The allow permission of one operation key: "window:close" -> "window:allow_close".
std::string allow_permission(std::string_view operation_key);

}  // namespace tw::fw
