/*
 * Assembles the program's start-up record from build-time macros, fixed values and the asset table
 * passed in. The main window's settings and a default icon drawn in memory come from two local
 * helpers. find_window then looks up a window's settings by label.
 */
#include "config/app_context.hpp"

#include <cmath>

#ifndef ORBIN_UPDATER_ENDPOINT
#error "ORBIN_UPDATER_ENDPOINT is set by the build"
#endif
#ifndef ORBIN_UPDATER_PUBKEY
#error "ORBIN_UPDATER_PUBKEY is set by the build"
#endif

namespace orbin::config {
namespace {

WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = "Orbin";
  w.width = 1280;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 600;
  w.visible = false;  // shown by the setup step once its saved geometry is restored
  w.hidden_title = true;
  w.title_bar_style = TitleBarStyle::Overlay;
  return w;
}

// A ring on a dark tile: the orbit of the name.
RgbaIcon draw_icon() {
  // Four bytes per pixel, row by row, with alpha last.
  RgbaIcon icon{};
  for (std::size_t y = 0; y < kIconSide; ++y) {
    for (std::size_t x = 0; x < kIconSide; ++x) {
      std::uint8_t* px = &icon[(y * kIconSide + x) * 4];
      // 7.5 is the middle of 16 pixels numbered 0 to 15. Pixel (7, 2) lies about 5.5 away and
      // falls in the ring; (7, 7) lies about 0.7 away and falls in the central dot.
      double dx = static_cast<double>(x) - 7.5, dy = static_cast<double>(y) - 7.5;
      double r = std::sqrt(dx * dx + dy * dy);
      // The four corner pixels are fully transparent, which rounds the tile slightly.
      bool corner = (x == 0 || x == kIconSide - 1) && (y == 0 || y == kIconSide - 1);
      px[0] = 0x1e, px[1] = 0x22, px[2] = 0x2e, px[3] = corner ? 0 : 0xff;
      if (r >= 4.2 && r <= 6.2) px[0] = 0x4f, px[1] = 0xa8, px[2] = 0xff;
      if (r <= 1.6) px[0] = 0xff, px[1] = 0xc8, px[2] = 0x57;
    }
  }
  return icon;
}

}  // namespace

AppContext build_app_context() { return build_app_context(AssetTable{}); }

AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  auto& c = ctx.configuration;
  c.product_name = "Orbin";
  c.version = ORBIN_VERSION;
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(main_window());
  c.plugins = Json::object();
  c.plugins["updater"] = Json{{"endpoints", Json::array({ORBIN_UPDATER_ENDPOINT})}, {"pubkey", ORBIN_UPDATER_PUBKEY}};
  ctx.package.name = "Orbin";
  // ORBIN_VERSION must be a version that parse_semver accepts, because the result is dereferenced
  // directly.
  ctx.package.version = *parse_semver(*c.version);
  ctx.package.authors = "Tarvo";
  ctx.package.description = "A desktop code editor";
  ctx.package.package_name = "orbin";
  ctx.default_icon = draw_icon();
  ctx.assets = assets;
  ctx.capabilities = build_capability_table();
  return ctx;
}

// Returns the first match, or null if there is none. The pointer refers into the configuration's
// own vector, so it must not outlive it.
const WindowConfig* find_window(const AppConfiguration& configuration, std::string_view label) {
  for (const auto& w : configuration.windows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace orbin::config
