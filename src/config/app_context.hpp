#pragma once
// The read-only record the program starts with: its identity, the one main window, security,
// the update check's settings and the default icon. Built once, never changed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/assets.hpp"
#include "config/permissions.hpp"
#include "core/json.hpp"
#include "text/semver.hpp"

namespace orbin::config {

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // application path served from the embedded files
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false, always_on_bottom = false, skip_taskbar = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool incognito = false;
  std::optional<bool> devtools;
  bool zoom_hotkeys_enabled = false;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
};

struct AppConfiguration {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  bool with_global_api_object = false;
  Json plugins;  // add-on name -> settings document
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

inline constexpr std::size_t kIconSide = 16;
using RgbaIcon = std::array<std::uint8_t, kIconSide * kIconSide * 4>;

struct AppContext {
  AppConfiguration configuration;
  PackageIdentity package;
  RgbaIcon default_icon;
  AssetTable assets;            // the embedded front end
  CapabilityTable capabilities; // who may call the shell's own commands
};

inline constexpr std::string_view kIdentifier = "com.tarvo.orbin";
inline constexpr std::string_view kMainWindowLabel = "main";

// Cannot fail. Without a table the context serves no files (tools and tests).
AppContext build_app_context(const AssetTable& assets);
AppContext build_app_context();

const WindowConfig* find_window(const AppConfiguration& configuration, std::string_view label);

}  // namespace orbin::config
