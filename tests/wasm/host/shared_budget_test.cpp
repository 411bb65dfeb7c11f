// The budget all extensions' host state shares and the two table types that take from it: a
// table keeps its caps, takes what each entry costs from its extension's share and gives it back
// when the entry goes and when the table ends; no extension holds more than its share, and past
// the equal split the refusals go to those holding most, naming the one holding most.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

constexpr std::size_t kBudget = 64 << 10;

template <class T>
std::optional<std::string> error_of(const WitResult<T>& answer) {
  if (answer) return std::nullopt;
  return answer.error();
}

using Strings = CappedTable<std::string, std::string>;

TEST(HostTables, ACappedTableTakesWhatEachEntryCostsAndGivesItBack) {
  auto budget = std::make_shared<HostStateBudget>(kBudget, 100);
  HostShare share(budget, "one");
  const std::size_t one = NodeCost{}(std::string("a"), std::string(100, 'x'));
  {
    Strings table(share, "things", 2, 2 * one);
    EXPECT_EQ(error_of(table.put("a", std::string(100, 'x'))), std::nullopt);
    EXPECT_EQ(table.bytes(), one);
    EXPECT_EQ(budget->in_use(), one);
    // Past the size cap the table is unchanged; a replacement that fits is kept.
    EXPECT_EQ(error_of(table.put("b", std::string(101, 'x'))), "things reached the limit of this extension");
    EXPECT_EQ(error_of(table.put("a", std::string(10, 'y'))), std::nullopt);
    EXPECT_EQ(table.at("a"), std::string(10, 'y'));
    EXPECT_EQ(error_of(table.put("b", std::string(100, 'x'))), std::nullopt);
    // Past the entry cap a new key is refused.
    EXPECT_EQ(error_of(table.put("c", "")), "things reached the limit of this extension");
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(budget->in_use(), table.bytes());

    // A change past the size cap is undone.
    auto grow = [](std::string& value) { value.append(200, 'z'); };
    auto shrink = [](std::string& value) { value.resize(value.size() - 200); };
    EXPECT_EQ(error_of(table.change("a", grow, shrink)), "things reached the limit of this extension");
    EXPECT_EQ(table.at("a"), std::string(10, 'y'));
    EXPECT_EQ(error_of(table.change("none", grow, shrink)), std::nullopt);

    table.erase("a");
    EXPECT_EQ(budget->in_use(), one);
  }
  // The table gives back what it holds when it ends.
  EXPECT_EQ(budget->in_use(), 0u);

  // Handles are drawn only for what is kept.
  CappedTable<std::uint64_t, std::string> handles(share, "handles", 1);
  std::uint64_t counter = 1;
  EXPECT_EQ(handles.add(counter, "first").value_or(0), 1u);
  EXPECT_EQ(error_of(handles.add(counter, "second")), "handles reached the limit of this extension");
  EXPECT_EQ(counter, 2u);
  handles.clear();
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(handles.add(counter, "third").value_or(0), 2u);
}

TEST(HostTables, ARollingTableDropsItsOldestForRoomAndCutsWhatNeverFits) {
  testing::LogCapture logs;
  auto budget = std::make_shared<HostStateBudget>(kBudget, 50);
  HostShare share(budget, "one");
  const std::string line(10 << 10, 'l');
  const std::size_t cost = ElementCost{}(line);
  {
    // The share (32 KiB) has room for three such lines; each further one pushes out the oldest.
    RollingTable<std::string> lines(share, "lines", 100);
    for (char c = 'a'; c <= 'e'; ++c) lines.push(std::string(1, c) + line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.entries().front()[0], 'c');
    EXPECT_LE(budget->in_use(), budget->share());
    // One line larger than the size cap is kept cut to it.
    RollingTable<std::string> small(share, "small lines", 100, 100);
    small.push(line);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small.bytes(), 100u);
    EXPECT_EQ(small.entries().front().size(), 100 - sizeof(std::string));
    // A line the share has no room for, with no older line of its own to drop, is not kept.
    small.clear();
    std::string huge(budget->share(), 'h');
    RollingTable<std::string> other(share, "other lines", 100);
    other.push(huge);
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(budget->in_use(), 3 * (cost + 1));
  }
  EXPECT_EQ(budget->in_use(), 0u);
  for (const char* table : {"lines", "small lines", "other lines"}) {
    std::size_t said = 0;
    for (const auto& logged : logs.lines())
      said += logged.text == fmt::format("[wasm-ext] one: {} reached the limit; the oldest are dropped", table);
    EXPECT_EQ(said, 1u) << table;
  }

  // Keyed by rising handles, an entry goes by its handle; one that went is no error.
  RollingTable<std::pair<std::uint64_t, std::string>> keyed(share, "keyed", 2);
  for (std::uint64_t handle = 1; handle <= 3; ++handle) keyed.push({handle, "x"});
  EXPECT_FALSE(keyed.contains(1));
  EXPECT_TRUE(keyed.contains(2));
  keyed.erase(1);
  keyed.erase(2);
  EXPECT_EQ(keyed.entries(), (std::deque<std::pair<std::uint64_t, std::string>>{{3, "x"}}));
  keyed.erase(3);
  EXPECT_EQ(budget->in_use(), 0u);
}

// The hoarder takes all it can; the other finds room within its own share.
TEST(SharedHostState, NoExtensionHoldsMoreThanItsShare) {
  testing::LogCapture logs;
  auto budget = std::make_shared<HostStateBudget>(kBudget);
  HostSettings settings;
  settings.budget = budget;
  WasmHostState hoarder({"hoarder", "", "1.0"}, settings);
  WasmHostState other({"other", "", "1.0"}, settings);
  const std::string value(1 << 10, 'v');
  std::optional<std::string> refused;
  for (int i = 0; i < 100 && !refused; ++i) refused = error_of(hoarder.extension_storage_set(std::to_string(i), value));
  EXPECT_EQ(refused,
            "storage values reached this extension's share of the limit of all extensions; hoarder holds the most");
  EXPECT_LE(budget->in_use(), budget->share());
  EXPECT_GT(budget->in_use(), budget->share() - 2 * value.size());
  // Tables that answer nothing say so in the log, once, naming the one holding most.
  for (int i = 0; i < 100; ++i) hoarder.publish_diagnostics(std::to_string(i), {Diagnostic{.message = value}});
  std::size_t said = 0;
  for (const auto& line : logs.lines())
    said += line.text ==
            "[wasm-ext] hoarder: diagnostics by URI reached this extension's share of all extensions' "
            "host state; more are refused; hoarder holds the most";
  EXPECT_EQ(said, 1u);

  const std::string small(512, 's');
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(error_of(other.extension_storage_set(std::to_string(i), small)), std::nullopt);
    EXPECT_EQ(error_of(other.open_text_document_with_content(small, "plaintext")), std::nullopt);
    other.output_channel_append_line("out", small);
  }
  EXPECT_EQ(other.storage.size(), 5u);
  EXPECT_EQ(other.untitled_documents.size(), 5u);
  EXPECT_EQ(other.output_channels.at("out").size(), 5u);
}

// Four extensions, each of which may hold the whole budget: past the equal split one grows only
// into room the others below it cannot claim, so the last to come is still served.
TEST(SharedHostState, PastTheEqualSplitTheRefusalsGoToThoseHoldingMost) {
  auto budget = std::make_shared<HostStateBudget>(kBudget, 100);
  std::vector<std::unique_ptr<HostShare>> shares;
  for (const char* id : {"a", "b", "c", "d"}) shares.push_back(std::make_unique<HostShare>(budget, id));
  using Refusal = HostShare::Refusal;
  const std::size_t equal = kBudget / 4;
  // Alone in using it, "a" still leaves the others their equal split.
  EXPECT_EQ(shares[0]->reshare(0, equal + 1), Refusal::PastShare);
  EXPECT_EQ(shares[0]->reshare(0, equal), Refusal::None);
  EXPECT_EQ(shares[0]->reshare(equal, equal + 1), Refusal::PastShare);
  EXPECT_EQ(shares[0]->refused("things", Refusal::PastShare).value(),
            "things reached this extension's share of the limit of all extensions; a holds the most");
  // The others take their splits, until all of the budget is held.
  EXPECT_EQ(shares[1]->reshare(0, equal / 2), Refusal::None);
  EXPECT_EQ(shares[2]->reshare(0, equal), Refusal::None);
  EXPECT_EQ(shares[3]->reshare(0, equal), Refusal::None);
  EXPECT_EQ(shares[1]->reshare(equal / 2, equal), Refusal::None);
  EXPECT_EQ(budget->in_use(), kBudget);
  EXPECT_EQ(shares[1]->reshare(equal, equal + 1), Refusal::Full);
  EXPECT_EQ(shares[1]->refused("things", Refusal::Full).value(),
            "things reached the limit of all extensions; a holds the most");
  // An extension that ends gives back its whole share and leaves the split to the rest.
  shares[0].reset();
  EXPECT_EQ(budget->in_use(), 3 * equal);
  EXPECT_EQ(shares[1]->reshare(equal, kBudget / 3), Refusal::None);
  shares.clear();
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(SharedHostState, TheBudgetAndTheShareComeFromTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::size_t limit;
    std::size_t share;
  };
  constexpr std::size_t kDefaultShare = kTotalHostStateBytes / 4;
  const Case cases[] = {
      {{}, kTotalHostStateBytes, kDefaultShare},
      {{"ORBIN_WASM_TOTAL_HOST_STATE_MB=24"}, std::size_t{24} << 20, std::size_t{6} << 20},
      {{"ORBIN_WASM_TOTAL_HOST_STATE_MB=0"}, kTotalHostStateBytes, kDefaultShare},
      {{"ORBIN_WASM_TOTAL_HOST_STATE_MB=lots"}, kTotalHostStateBytes, kDefaultShare},
      {{"ORBIN_WASM_HOST_STATE_SHARE_PERCENT=100"}, kTotalHostStateBytes, kTotalHostStateBytes},
      {{"ORBIN_WASM_HOST_STATE_SHARE_PERCENT=10"}, kTotalHostStateBytes, kTotalHostStateBytes / 10},
      {{"ORBIN_WASM_HOST_STATE_SHARE_PERCENT=0"}, kTotalHostStateBytes, kDefaultShare},
      {{"ORBIN_WASM_HOST_STATE_SHARE_PERCENT=101"}, kTotalHostStateBytes, kDefaultShare},
      {{"ORBIN_WASM_HOST_STATE_SHARE_PERCENT=half"}, kTotalHostStateBytes, kDefaultShare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    auto budget = HostSettings::from_environment(testing::make_env(c.env)).budget;
    EXPECT_EQ(budget->limit(), c.limit);
    EXPECT_EQ(budget->share(), c.share);
  }
  // Every copy of the settings shares the one budget.
  HostSettings settings;
  HostSettings copy = settings;
  EXPECT_EQ(copy.budget, settings.budget);
}

}  // namespace
}  // namespace orbin::wasm
