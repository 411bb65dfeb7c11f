/*
 * Decides whether a page may run a "plugin:" command and whether an address may be opened.
 * build_capability_table fills a table of grants from constant key lists, and check_plugin_call
 * holds a key and its caller against such a table, refusing whatever no grant covers.
 * shell_open_allowed judges the address text alone and uses no table.
 */
#include "config/permissions.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <re2/re2.h>

#include <array>

namespace orbin::config {
namespace {

// Keys are compared whole, not as patterns. Keep the size in step with the list: one string too
// many does not compile, but one too few leaves an empty view at the end, which would become a
// grant for the key "".
constexpr std::array<std::string_view, 100> kAllowedKeys = {
    // application
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|version", "plugin:app|shell_version",
    // dialog
    "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    // log
    "plugin:log|log",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute", "plugin:path|join",
    "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // shell
    "plugin:shell|open",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // updater
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install", "plugin:updater|install",
    // web view
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window
    "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|start_dragging",
    "plugin:window|theme", "plugin:window|title"};

// The dialog, shell-open and updater default sets repeat these grants; a copy changes nothing.
constexpr std::array<std::string_view, 8> kTwiceGranted = {
    "plugin:dialog|ask",  "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open",
    "plugin:dialog|save", "plugin:shell|open",     "plugin:updater|check",  "plugin:updater|download_and_install"};

// fnmatch needs zero-terminated text, hence the copy of the label. An empty pattern list matches
// nothing, and a pattern without wildcards, such as "main", matches just that label.
bool glob_matches(const std::vector<std::string>& patterns, std::string_view label) {
  std::string subject(label);
  for (const auto& p : patterns)
    if (fnmatch(p.c_str(), subject.c_str(), 0) == 0) return true;
  return false;
}

}  // namespace

CapabilityTable build_capability_table() {
  CapabilityTable table;
  // The web view list is empty, so with this table the window label alone decides. The denied map
  // is left empty.
  const CommandGrant main_only{{"main"}, {}};
  for (auto key : kAllowedKeys) table.allowed[std::string(key)].push_back(main_only);
  for (auto key : kTwiceGranted) table.allowed[std::string(key)].push_back(main_only);
  return table;
}

Result<PluginCommand> check_plugin_call(const CapabilityTable& table, std::string_view key,
                                        const PluginCaller& caller) {
  // The key must already have passed is_plugin_key: the prefix length is cut off without a look at
  // the text, and a shorter key would make substr throw. "plugin:dialog|open" splits into "dialog"
  // and "open"; later bars stay in the command.
  std::string_view rest = key.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  PluginCommand cmd{std::string(rest.substr(0, bar)),
                    bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1))};
  auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", key)); };
  // Tested before the allowed keys, so a denial outweighs a grant. The key's presence is enough;
  // its grants are not looked at.
  if (table.denied.find(key) != table.denied.end()) return refused();
  auto it = table.allowed.find(key);
  // from_app_origin is false by default, so a caller that leaves it unset is refused.
  if (it == table.allowed.end() || !caller.from_app_origin) return refused();
  // One grant is enough, and within it either label may match.
  for (const auto& grant : it->second)
    if (glob_matches(grant.windows, caller.window_label) || glob_matches(grant.webviews, caller.webview_label))
      return cmd;
  return refused();
}

bool shell_open_allowed(std::string_view address) {
  // Compiled once, on the first call. The match is anchored at the start only and is
  // case-sensitive. The closing ".+" needs one more character after the first word character, so
  // "tel:1" is refused and "tel:12" passes, as "\w+" gives back the "2".
  static const RE2 pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return RE2::PartialMatch(re2::StringPiece(address.data(), address.size()), pattern);
}

}  // namespace orbin::config
