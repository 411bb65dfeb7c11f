// The product's workbench under a real window manager, typed into as a user types: a search
// whose 200 hits are lines of 30,000 characters never holds the page, so keys typed into the
// file while it is on its way go into the file; Tab in the find panel leads to the replace field.
// And a file's text, the long answer the page reads files with, whose escapes its parts cut.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "codecs/digest.hpp"
#include "core/json.hpp"
#include "shell/window_manager.hpp"
#include "support/build_paths.hpp"
#include "support/window_shell_support.hpp"

namespace orbin {
namespace {

using testing::PrivateDisplay;
using testing::ShellRun;
using testing::WindowManager;

constexpr auto kReportWait = std::chrono::seconds(90);

TEST(SearchWindow, KeysTypedWhileLongLineHitsArriveGoWhereTheyWereTyped) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  WindowManager manager{display, data};
  ASSERT_TRUE(manager.running()) << "the window manager did not start: " << manager.log();

  // 20 files of ten lines of about 30,000 characters, each holding the word once: 200 hits, an
  // answer of 6 MB.
  std::string line;
  for (int i = 0; line.size() < 30000; ++i) line += fmt::format("value{}(item[{}]).next;", i % 97, i);
  line.insert(line.size() / 2, "needle");
  std::string file;
  for (int i = 0; i < 10; ++i) file += line + "\n";
  for (int n = 0; n < 20; ++n) data.write(fmt::format("project/bundle{:02}.min.js", n), file);
  data.write("project/typing.txt", "line one\n");
  const std::filesystem::path root = data.path() / "project";

  ShellRun run(display, data, build_paths::fixture_shell,
               {"fixture/large.html?scenario=typing&query=needle&folder=file://" + root.string()});
  auto ready = run.wait_for("typing-ready", 1, kReportWait);
  ASSERT_EQ(ready.size(), 1u) << run.log();
  const std::string main = testing::window_of(display, run.pid());
  ASSERT_FALSE(main.empty()) << run.log();
  const testing::Geometry client = testing::client_of(display, main);
  // The page's view starts below the menu bar.
  const int view_top = client.y + client.height - ready[0].value("viewHeight", 0);
  auto at = [&](const Json& point) {
    return fmt::format("{} {}", client.x + point.value("x", 0), view_top + point.value("y", 0));
  };
  // Enter, and 0.3 s later a click into the file and three keys, while the hits are on their way.
  ASSERT_TRUE(testing::xdotool(display, "xdotool windowactivate --sync " + main + " && xdotool mousemove --sync " +
                                            at(ready[0]["field"]) + " click 1 && xdotool type --delay 30 needle" +
                                            " && xdotool key Return && sleep 0.3 && xdotool mousemove --sync " +
                                            at(ready[0]["editor"]) + " click 1 && xdotool type --delay 30 abc"))
      << run.log();

  // The find panel: a query, Tab, and the replacement.
  ASSERT_EQ(run.wait_for("find-opened", 1, kReportWait).size(), 1u) << run.log();
  ASSERT_TRUE(testing::xdotool(display,
                               "xdotool type --delay 30 needle && xdotool key Tab && "
                               "xdotool type --delay 30 thread"));

  auto reports = run.wait_for("typed", 1, kReportWait);
  ASSERT_EQ(reports.size(), 1u) << run.log();
  const Json& r = reports[0];
  SCOPED_TRACE(r.dump());
  EXPECT_EQ(r["listed"], true);
  EXPECT_EQ(r["query"], "needle");
  EXPECT_EQ(r["text"], "line oneabc\n");
  EXPECT_EQ(r["focused"], true);
  // Of the 200 hits, those in view are drawn.
  EXPECT_GT(r["rows"].get<int>(), 5);
  EXPECT_LT(r["rows"].get<int>(), 100);
  // From the answer reaching the page to the list drawn: the goal is 0.5 s (6 s before), with a
  // margin for a loaded machine and for the sanitizers' build.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kBoundMs = 5000;
#else
  constexpr int kBoundMs = 1500;
#endif
  ASSERT_TRUE(r["msFromAnswer"].is_number()) << r;
  EXPECT_LT(r["msFromAnswer"].get<int>(), kBoundMs);

  // The smaller things of the same window: no welcome text with a folder open, one line of
  // status bar (cut, the whole in the tooltip), the bar kept with the terminal hidden, and Tab
  // from the find field to the replace field.
  EXPECT_EQ(r["welcomeHidden"], true);
  EXPECT_EQ(r["longStatus"], Json::parse(R"({"oneLine":true,"cut":true,"tooltip":true})"));
  EXPECT_EQ(r["barWithPanelHidden"], Json::parse(R"({"height":22,"bottom":0})"));
  EXPECT_EQ(r["find"], Json::parse(R"({"replace":"thread","search":"needle"})"));
}

// A file's text comes as one long answer, whose JSON text the bridge cuts into parts of 4 MiB
// wherever they fall: here each cut falls inside an escape (after "\u", inside "\\", "\n",
// "\"" and "\u001f") or a four-byte character, and the text reaches the page whole.
TEST(SearchWindow, AFileTextWhosePartsEndInsideEscapesReachesThePageWhole) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  constexpr std::size_t kPart = 4 * 1024 * 1024;
  struct Cut {
    std::string raw;
    std::size_t json_size;  // of the raw text as a JSON string's content
    std::size_t cut_after;  // of those characters before the part's end
  };
  const std::vector<Cut> cuts{{"\x01", 6, 2}, {"\\", 2, 1},   {"\n", 2, 1},
                              {"\"", 2, 1},   {"\x1f", 6, 5}, {"\xF0\x9F\x98\x80", 4, 2}};
  std::string text;
  std::size_t json_at = 1;  // past the opening quote
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::size_t escape_at = (i + 1) * kPart - cuts[i].cut_after;
    text.append(escape_at - json_at, 'a');
    text += cuts[i].raw;
    json_at = escape_at + cuts[i].json_size;
  }
  text += "\nthe end\n";
  data.write("escapes.txt", text);
  ShellRun run(display, data, build_paths::fixture_shell, {"fixture/answer.html?path=" + data.at("escapes.txt")});
  auto reports = run.wait_for("answer", 1, kReportWait);
  ASSERT_EQ(reports.size(), 1u) << run.log();
  EXPECT_FALSE(reports[0].contains("error")) << reports[0];
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  EXPECT_EQ(reports[0]["sha256"], Digest::hex(Digest::Kind::Sha256, {bytes, text.size()}));
}

}  // namespace
}  // namespace orbin
