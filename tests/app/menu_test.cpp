/*
 * Flattens the native menu into text lines and compares them with the fixed table, then checks the
 * script that carries a click to the page and the window that receives it. describe() walks each
 * submenu in order and writes one line per entry, so a wrong label, accelerator or position shows
 * up as a differing line. The click tests run against a fake window host that records scripts per
 * window.
 */
#include "app/menu.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/menu_expected_table.hpp"
#include "support/window_fake_host.hpp"

namespace orbin {
namespace {

std::string_view predefined_name(PredefinedMenuItem which) {
  switch (which) {
    case PredefinedMenuItem::Undo:
      return "Undo";
    case PredefinedMenuItem::Redo:
      return "Redo";
    case PredefinedMenuItem::Cut:
      return "Cut";
    case PredefinedMenuItem::Copy:
      return "Copy";
    case PredefinedMenuItem::Paste:
      return "Paste";
    case PredefinedMenuItem::SelectAll:
      return "Select All";
    case PredefinedMenuItem::Minimize:
      return "Minimize";
    case PredefinedMenuItem::Maximize:
      return "Maximize";
  }
  // Reached when the value matches none of the cases above, so an unnamed item shows up as
  // "predefined ?" in the described bar.
  return "?";
}

// The bar in the line form of the expected table.
std::vector<std::string> describe(const MenuBar& bar) {
  std::vector<std::string> lines;
  for (const auto& submenu : bar.submenus) {
    EXPECT_EQ(submenu.kind, MenuEntry::Kind::Submenu);
    EXPECT_TRUE(submenu.enabled);
    lines.push_back("menu " + submenu.label);
    for (const auto& e : submenu.entries) {
      switch (e.kind) {
        case MenuEntry::Kind::Item:
          EXPECT_TRUE(e.enabled) << e.id;
          // An item without an accelerator keeps its second bar, as in "id|label|", so the line
          // has three parts either way.
          lines.push_back(e.id + "|" + e.label + "|" + e.accelerator.value_or(""));
          break;
        case MenuEntry::Kind::Separator:
          lines.push_back("---");
          break;
        case MenuEntry::Kind::Predefined:
          lines.push_back("predefined " + std::string(predefined_name(e.predefined)));
          break;
        case MenuEntry::Kind::Submenu:
          lines.push_back("nested " + e.label);
          break;
      }
    }
  }
  return lines;
}

TEST(NativeMenu, BarMatchesTheFixedTableEntryByEntry) {
  auto lines = describe(build_native_menu());
  std::vector<std::string> expected(testing::kExpectedMenuLines.begin(), testing::kExpectedMenuLines.end());
  EXPECT_EQ(lines, expected);

  std::set<std::string> ids;
  std::size_t items = 0, with_accelerator = 0, separators = 0, predefined = 0;
  for (const auto& submenu : build_native_menu().submenus)
    for (const auto& e : submenu.entries) {
      if (e.kind == MenuEntry::Kind::Item) {
        ++items;
        // Each comparison or has_value() adds 0 or 1, so these sums count matching entries.
        with_accelerator += e.accelerator.has_value();
        EXPECT_TRUE(ids.insert(e.id).second) << "duplicate id " << e.id;
      }
      separators += e.kind == MenuEntry::Kind::Separator;
      predefined += e.kind == MenuEntry::Kind::Predefined;
    }
  EXPECT_EQ(items, 59u);
  EXPECT_EQ(with_accelerator, 49u);
  EXPECT_EQ(separators, 18u);
  EXPECT_EQ(predefined, 8u);
}

TEST(NativeMenu, ScriptEscapesBackslashesThenQuotesOnly) {
  EXPECT_EQ(native_menu_script("save"),
            "window.dispatchEvent(new CustomEvent('orbin-native-menu', { detail: 'save' }))");
  struct Case {
    std::string id;
    std::string literal;  // what lands between the quotes
  };
  // Backslashes must be doubled before quotes are escaped. For the input \' that gives \\' and
  // then \\\', which keeps the quote inside the literal. The other order would double the
  // backslash just added for the quote and leave the quote free to end the literal.
  const Case cases[] = {
      {"a\\b'c", "a\\\\b\\'c"},  // five characters become seven
      {"\\'", "\\\\\\'"},
      {"line\nbreak \"dq\" é", "line\nbreak \"dq\" é"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(native_menu_script(c.id),
              "window.dispatchEvent(new CustomEvent('orbin-native-menu', { detail: '" + c.literal + "' }))");
}

TEST(NativeMenu, ClicksGoToTheMainWindowOrAreDropped) {
  testing::TestApp app;
  testing::FakeWindowHost host;
  testing::WindowedAppHandle windowed{app, host};
  host.windows["main"] = {};
  host.windows["second"] = {};
  on_native_menu_event(windowed, "find_in_files");
  on_native_menu_event(windowed, "search");
  EXPECT_EQ(host.windows["main"].scripts,
            (std::vector<std::string>{native_menu_script("find_in_files"), native_menu_script("search")}));
  EXPECT_TRUE(host.windows["second"].scripts.empty());

  // With "main" gone, the click must not fall through to the window that is still open.
  host.windows.erase("main");
  on_native_menu_event(windowed, "save");
  EXPECT_TRUE(host.windows["second"].scripts.empty());
  // Nothing is expected of this call except that it returns normally.
  on_native_menu_event(app.handle, "save");  // no window system at all
}

}  // namespace
}  // namespace orbin
