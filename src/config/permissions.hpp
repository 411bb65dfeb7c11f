#pragma once
// The permission tables of the shell's own "plugin:<add-on>|<command>" calls and the check
// every such call passes before its add-on runs it. The program's own commands are not
// checked here.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orbin::config {

// Who may call: pages of the application's own origin, in windows or web views whose label
// matches one of the glob patterns.
struct CommandGrant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct CapabilityTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
};

// The application's one capability: 100 allowed keys, each for the window "main".
CapabilityTable build_capability_table();

struct PluginCaller {
  std::string_view window_label;
  std::string_view webview_label;
  bool from_app_origin = false;
};

struct PluginCommand {
  std::string addon;
  std::string command;  // empty when the key has no "|"
};

inline constexpr std::string_view kPluginPrefix = "plugin:";
inline bool is_plugin_key(std::string_view key) { return key.substr(0, kPluginPrefix.size()) == kPluginPrefix; }

// Splits a "plugin:" key and holds it against the tables. Refusal answers
// "Command {} not allowed by ACL" with the key as sent.
Result<PluginCommand> check_plugin_call(const CapabilityTable& table, std::string_view key, const PluginCaller& caller);

// The shell-open add-on opens only "mailto:", "tel:" and http(s) addresses of this form.
bool shell_open_allowed(std::string_view address);

}  // namespace orbin::config
