/*
 * Builds the capability table and checks both its shape and the decisions taken from it. A plugin
 * call is judged by its key, the labels of the caller and whether the caller is on the
 * application's origin; a pass yields the addon and command split out of the key, a refusal one
 * fixed message. Addresses for the shell's open command are judged separately, without the table.
 * Every test that needs a table builds its own, so adding a denial in one does not affect the
 * others.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

namespace orbin::config {
namespace {

TEST(Permissions, TableHoldsTheOneCapability) {
  CapabilityTable table = build_capability_table();
  EXPECT_EQ(table.allowed.size(), 100u);
  EXPECT_TRUE(table.denied.empty());
  std::map<std::string, std::size_t> by_addon;
  std::size_t twice = 0;
  for (const auto& [key, grants] : table.allowed) {
    ASSERT_TRUE(is_plugin_key(key));
    // "plugin:" is 7 characters long. In "plugin:window|close" the bar is at index 13, so 13 - 7 =
    // 6 characters from index 7 give "window". The assertion above makes sure the key has this
    // form first.
    by_addon[key.substr(7, key.find('|') - 7)]++;
    // Counts the keys that were granted by two entries and not one.
    twice += grants.size() == 2;
    for (const auto& g : grants) EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
  }
  EXPECT_EQ(twice, 8u);
  // These counts add up to the 100 allowed keys checked above, so a new grant means changing both
  // numbers.
  const std::map<std::string, std::size_t> expected = {
      {"app", 7},       {"dialog", 5}, {"event", 4}, {"image", 5},   {"log", 1},     {"menu", 22},  {"path", 8},
      {"resources", 1}, {"shell", 1},  {"tray", 11}, {"updater", 4}, {"webview", 4}, {"window", 27}};
  EXPECT_EQ(by_addon, expected);
}

TEST(Permissions, Check) {
  CapabilityTable table = build_capability_table();
  struct Case {
    const char* key;
    const char* label;
    bool app_origin;
    const char* addon;  // null: refused
    const char* command;
  };
  // Grants are per command: start_dragging passes while minimize of the same addon does not.
  // Labels must match in full and in case, so "main2" and "Main" are refused, and the last row
  // fails on its origin alone.
  const Case cases[] = {
      {"plugin:window|start_dragging", "main", true, "window", "start_dragging"},
      {"plugin:dialog|open", "main", true, "dialog", "open"},
      {"plugin:event|listen", "main", true, "event", "listen"},
      {"plugin:updater|check", "main", true, "updater", "check"},
      {"plugin:window|minimize", "main", true, nullptr, nullptr},
      {"plugin:window|close", "main", true, nullptr, nullptr},
      {"plugin:shell|execute", "main", true, nullptr, nullptr},
      {"plugin:shell|spawn", "main", true, nullptr, nullptr},
      {"plugin:foo|bar", "main", true, nullptr, nullptr},
      {"plugin:dialog", "main", true, nullptr, nullptr},
      {"plugin:Dialog|open", "main", true, nullptr, nullptr},
      {"plugin:event|listen", "second", true, nullptr, nullptr},
      {"plugin:event|listen", "main2", true, nullptr, nullptr},
      {"plugin:event|listen", "Main", true, nullptr, nullptr},
      {"plugin:dialog|open", "main", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_plugin_call(table, c.key, {c.label, c.label, c.app_origin});
    if (!c.addon) {
      ASSERT_FALSE(r) << c.key;
      // The message is the same whatever the reason for the refusal, so a caller cannot tell an
      // unknown command from a wrong window.
      EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    } else {
      ASSERT_TRUE(r) << c.key << ": " << r.error();
      EXPECT_EQ(r->addon, c.addon);
      EXPECT_EQ(r->command, c.command);
    }
  }
}

TEST(Permissions, DeniedKeyIsRefusedEvenWhenAllowed) {
  CapabilityTable table = build_capability_table();
  // The allowed entry stays in place; the denial, whose "*" matches the main window, outweighs it.
  table.denied["plugin:dialog|open"].push_back({{"*"}, {}});
  auto r = check_plugin_call(table, "plugin:dialog|open", {"main", "main", true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command plugin:dialog|open not allowed by ACL");
}

TEST(Permissions, ShellOpenAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com", true},
      {"http://localhost:8080/x", true},
      {"mailto:someone@example.com", true},
      {"tel:12345", true},
      {"https://a", false},
      {"https://ab", true},
      {"https://", false},
      {"ftp://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {"https://-x.com", false},
      {"", false},
      {"mailto:", false},
      {"xhttps://example.com", false},
  };
  for (const auto& [address, allowed] : cases) EXPECT_EQ(shell_open_allowed(address), allowed) << address;
}

}  // namespace
}  // namespace orbin::config
