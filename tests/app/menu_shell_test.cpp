// The real menu bar of the shell, walked widget by widget against the fixed table, and every
// entry activated as a click does: the page of window "main" must hear each own item's id,
// in order, and nothing from the predefined items.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "app/menu_expected_table.hpp"
#include "support/build_paths.hpp"
#include "support/window_shell_support.hpp"

namespace orbin {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(by, start)) != std::string_view::npos; start = at + 1)
    out.emplace_back(text.substr(start, at - start));
  out.emplace_back(text.substr(start));
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "Alt+Ctrl+Shift+key" with the key as GTK names it, lower case; from the table's syntax...
std::string normal_form(const std::set<std::string>& mods, std::string key) {
  std::string out;
  for (const auto& m : mods) out += m + "+";
  return out + lower(key);
}
std::string from_table(const std::string& accelerator) {
  if (accelerator.empty()) return "";
  auto parts = split(accelerator, '+');
  std::string key = parts.back();
  parts.pop_back();
  std::set<std::string> mods;
  for (const auto& p : parts) mods.insert(p == "CmdOrCtrl" ? "Ctrl" : p);
  if (key == "`") key = "grave";
  if (key == "=") key = "equal";
  if (key == "-") key = "minus";
  return normal_form(mods, key);
}
// ...and from GTK's accelerator name ("<Primary><Shift>f").
std::string from_gtk(std::string name) {
  std::set<std::string> mods;
  while (!name.empty() && name[0] == '<') {
    auto end = name.find('>');
    std::string mod = name.substr(1, end - 1);
    mods.insert(mod == "Primary" || mod == "Control" ? "Ctrl" : mod);
    name.erase(0, end + 1);
  }
  return name.empty() ? "" : normal_form(mods, name);
}

class MenuShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display.name().empty()) GTEST_SKIP() << "no Xvfb could be started (scripts/setup installs it)";
  }
  // Sends a probe command and answers the lines it printed.
  std::vector<std::string> probe(testing::ShellRun& run, const std::string& command) {
    std::size_t from = run.lines().size();
    run.send_line(command);
    EXPECT_TRUE(run.wait_line([&](const std::string& l) { return l == "MENU-DONE " + command; })) << run.log();
    std::vector<std::string> out;
    for (std::size_t i = from; i < run.lines().size(); ++i)
      if (run.lines()[i].starts_with("MENU-LINE ")) out.push_back(run.lines()[i].substr(10));
    return out;
  }

  testing::PrivateDisplay display;
  testing::TempDir data;
};

TEST_F(MenuShellTest, RealBarMatchesTheTableAndEveryClickReachesThePage) {
  testing::ShellRun run(display, data, build_paths::menu_probe, {});
  ASSERT_EQ(run.wait_for("titled").size(), 1u) << run.log();

  auto walked = probe(run, "walk");
  ASSERT_EQ(walked.size(), testing::kExpectedMenuLines.size()) << run.log();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < walked.size(); ++i) {
    std::string expected(testing::kExpectedMenuLines[i]);
    SCOPED_TRACE(expected + "  <->  " + walked[i]);
    if (expected.starts_with("menu ") || expected == "---") {
      EXPECT_EQ(walked[i], expected);
      continue;
    }
    auto got = split(walked[i], '|');  // label, GTK accelerator, mnemonic flag
    ASSERT_EQ(got.size(), 3u);
    if (expected.starts_with("predefined ")) {
      std::string label = got[0];
      label.erase(std::remove(label.begin(), label.end(), '_'), label.end());
      EXPECT_EQ(label, expected.substr(11));
      EXPECT_EQ(got[2], "1") << "the shell's own items carry their access key";
      continue;
    }
    auto want = split(expected, '|');  // id, label, accelerator
    ids.push_back(want[0]);
    EXPECT_EQ(got[0], want[1]);
    EXPECT_EQ(from_gtk(got[1]), from_table(want[2]));
    EXPECT_EQ(got[2], "0") << "own labels are plain text";
  }
  ASSERT_EQ(ids.size(), 59u);

  probe(run, "activate-all");
  run.wait_for("menu", ids.size(), 20s);
  auto heard = run.after("menu", 1s);
  std::vector<std::string> details;
  for (const auto& r : heard) details.push_back(r.value("detail", ""));
  EXPECT_EQ(details, ids);
}

}  // namespace
}  // namespace orbin
