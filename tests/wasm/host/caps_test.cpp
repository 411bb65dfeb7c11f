// The caps of the tables an extension fills, with small caps: histories drop their oldest
// entries, other tables refuse new ones, and each table says so in the log once.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "support/log_capture.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

// What an untitled document of five characters costs: its URI is "untitled:///" and a UUID.
const std::size_t kUntitled = node_bytes(std::string(48, 'u'), WasmDocument{"12345", "plaintext"});

// What the diagnostics of a URI of ten characters cost: one, without text.
const std::size_t kDiagnostic = node_bytes(std::string(10, 'u'), std::vector<Diagnostic>(1));

HostSettings small_caps() {
  HostSettings settings;
  settings.caps = {.log_lines = 3,
                   .history_bytes = 160,
                   .output_channels = 2,
                   .entries = 2,
                   .diagnostics_bytes = 2 * kDiagnostic + 150,
                   .untitled_bytes = 2 * kUntitled,
                   .stored_bytes = 300};
  return settings;
}

std::size_t warnings_naming(const testing::LogCapture& logs, std::string_view table) {
  std::size_t n = 0;
  for (const auto& line : logs.lines())
    n += line.level == log::Level::Warn && line.text.find(table) != std::string::npos;
  return n;
}

TEST(HostTableCaps, HistoriesKeepTheNewestWithinTheirCaps) {
  testing::LogCapture logs;
  WasmHostState state({"caps.test", "", "1.0"}, small_caps());
  for (int i = 1; i <= 5; ++i) state.log_info("line " + std::to_string(i));
  EXPECT_EQ(state.log_lines.entries(), (std::deque<std::string>{"[info] line 3", "[info] line 4", "[info] line 5"}));
  // 160 bytes, each line's string counted: one line larger than that is kept cut to it.
  constexpr std::size_t kLine = sizeof(std::string);
  state.log_warn(std::string(200, 'w'));
  EXPECT_EQ(state.log_lines.entries(), (std::deque<std::string>{("[warn] " + std::string(160 - kLine - 7, 'w'))}));

  // Each channel within 160 bytes, empty lines counted as what they take; a third channel is
  // refused, an existing one still takes lines.
  for (int i = 0; i < 6; ++i) state.output_channel_append_line("one", "0123456789");
  EXPECT_EQ(state.output_channels.at("one").entries().size(), 160 / (kLine + 10));
  for (int i = 0; i < 1000; ++i) state.output_channel_append_line("one", "");
  EXPECT_EQ(state.output_channels.at("one").entries().size(), 160 / kLine);
  EXPECT_LE(state.output_channels.at("one").bytes(), 160u);
  state.output_channel_append_line("two", "x");
  state.output_channel_append_line("three", "x");
  state.output_channel_append_line("one", "last");
  EXPECT_EQ(state.output_channels.size(), 2u);
  EXPECT_EQ(state.output_channels.at("one").entries().back(), "last");

  // Status messages: the oldest go; clearing one that went is no error.
  std::uint64_t first = state.set_status_bar_message("a", std::nullopt);
  std::uint64_t second = state.set_status_bar_message("b", std::nullopt);
  std::uint64_t third = state.set_status_bar_message("c", std::nullopt);
  EXPECT_EQ(state.status_bar_messages.entries(),
            (std::deque<std::pair<std::uint64_t, std::string>>{{second, "b"}, {third, "c"}}));
  state.clear_status_bar_message(first);
  state.clear_status_bar_message(second);
  EXPECT_EQ(state.status_bar_messages.size(), 1u);

  // Decoration types answer a handle every time; the oldest type goes past the cap.
  std::uint64_t decoration = state.create_decoration_type({});
  state.create_decoration_type({});
  state.create_decoration_type({});
  EXPECT_EQ(state.decoration_types.size(), 2u);
  EXPECT_FALSE(state.decoration_types.contains(decoration));

  for (std::string_view table :
       {"log lines", "output channel lines", "output channels", "status bar messages", "decoration types"})
    EXPECT_EQ(warnings_naming(logs, table), 1u) << table;
}

TEST(HostTableCaps, OtherTablesRefuseNewEntriesWithAnError) {
  testing::LogCapture logs;
  WasmHostState state({"caps.test", "", "1.0"}, small_caps());
  // Handles: two of each kind, then a refusal.
  ASSERT_TRUE(state.scm_create_source_control("a", "A", std::nullopt));
  ASSERT_TRUE(state.scm_create_source_control("b", "B", std::nullopt));
  auto third = state.scm_create_source_control("c", "C", std::nullopt);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "source controls reached the limit of this extension");
  auto controller = state.test_controller_create("t", "T");
  ASSERT_TRUE(controller);
  auto items = state.test_controller_add_items(*controller, std::vector<TestItem>(3));
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), "test items reached the limit of this extension");

  // Keyed items: a new key is refused, an existing one is replaced.
  state.set_status_bar_item(StatusBarItem{.id = "s1"});
  state.set_status_bar_item(StatusBarItem{.id = "s2"});
  state.set_status_bar_item(StatusBarItem{.id = "s3"});
  state.set_status_bar_item(StatusBarItem{.id = "s1", .text = "new"});
  EXPECT_EQ(state.status_bar_items.size(), 2u);
  EXPECT_EQ(state.status_bar_items.at("s1").text, "new");

  // Untitled documents: two of five characters fit, one more character does not.
  ASSERT_TRUE(state.open_text_document_with_content("12345", "plaintext"));
  auto more = state.open_text_document_with_content("123456", "plaintext");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "untitled documents reached the limit of this extension");
  EXPECT_TRUE(state.open_text_document_with_content("12345", "plaintext"));

  // Secrets: keys, values and each entry's node within 300 bytes; a smaller value still fits.
  ASSERT_TRUE(state.extension_secrets_store("k", std::string(60, 's')));
  auto big = state.extension_secrets_store("other", std::string(100, 's'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "secrets reached the limit of this extension");
  EXPECT_TRUE(state.extension_secrets_store("k", std::string(120, 's')));
  ASSERT_TRUE(state.extension_secrets_delete("k"));
  EXPECT_TRUE(state.extension_secrets_store("other", std::string(100, 's')));

  // Diagnostics: within their size as well as their count of URIs.
  state.publish_diagnostics("file:///a", {Diagnostic{.message = std::string(100, 'd')}});
  state.publish_diagnostics("file:///b", {Diagnostic{.message = std::string(200, 'd')}});
  EXPECT_EQ(state.diagnostics.size(), 1u);
  state.publish_diagnostics("file:///b", {Diagnostic{.message = std::string(10, 'd')}});
  EXPECT_EQ(state.diagnostics.size(), 2u);

  for (std::string_view table :
       {"source controls", "test items", "status bar items", "untitled documents", "secrets", "diagnostics by URI"})
    EXPECT_EQ(warnings_naming(logs, table), 1u) << table;
}

}  // namespace
}  // namespace orbin::wasm
