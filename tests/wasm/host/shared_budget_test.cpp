// The budget all extensions' host state shares, with two extensions and a small budget: every
// table that keeps bytes takes them from it, refuses (or, a history, drops its oldest) past it,
// and gives back what goes, also when the extension's host state ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/env.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

constexpr std::size_t kBudget = 64 << 10;
// One entry of this much text takes more than half the budget.
const std::string kBig(40 << 10, 'b');

struct Extensions {
  std::shared_ptr<HostStateBudget> budget = std::make_shared<HostStateBudget>(kBudget);
  std::optional<WasmHostState> first;
  std::optional<WasmHostState> second;

  Extensions() {
    HostSettings settings;
    settings.budget = budget;
    first.emplace(ExtensionIdentity{"first", "", "1.0"}, settings);
    second.emplace(ExtensionIdentity{"second", "", "1.0"}, settings);
  }
};

// The error of a host function that answers one, none for one that answers nothing.
template <class T>
std::optional<std::string> error_of(const WitResult<T>& answer) {
  if (answer) return std::nullopt;
  return answer.error();
}

TEST(SharedHostState, EveryTableTakesFromTheBudgetAndGivesBackWhatGoes) {
  struct Table {
    const char* name;
    // Adds one entry holding kBig; the error it answered, if it answers at all.
    std::function<std::optional<std::string>(WasmHostState&)> add;
    // How many entries the table holds.
    std::function<std::size_t(const WasmHostState&)> size;
    // Removes what `add` added.
    std::function<void(WasmHostState&)> remove;
    bool answers_errors = true;
  };
  // Handles are drawn from 1 in each fresh host state.
  const Table tables[] = {
      {"configuration values", [](WasmHostState& h) { return error_of(h.update_configuration("s", "k", kBig, true)); },
       [](const WasmHostState& h) { return h.configuration.size(); }, nullptr},
      {"workspace state values", [](WasmHostState& h) { return error_of(h.set_workspace_state("k", kBig)); },
       [](const WasmHostState& h) { return h.workspace_state.size(); }, nullptr},
      {"global state values", [](WasmHostState& h) { return error_of(h.set_global_state("k", kBig)); },
       [](const WasmHostState& h) { return h.global_state.size(); }, nullptr},
      {"storage values", [](WasmHostState& h) { return error_of(h.extension_storage_set("k", kBig)); },
       [](const WasmHostState& h) { return h.storage.size(); },
       [](WasmHostState& h) { ASSERT_TRUE(h.extension_storage_delete("k")); }},
      {"secrets", [](WasmHostState& h) { return error_of(h.extension_secrets_store("k", kBig)); },
       [](const WasmHostState& h) { return h.secrets.size(); },
       [](WasmHostState& h) { ASSERT_TRUE(h.extension_secrets_delete("k")); }},
      {"untitled documents",
       [](WasmHostState& h) { return error_of(h.open_text_document_with_content(kBig, "plaintext")); },
       [](const WasmHostState& h) { return h.documents.size(); }, nullptr},
      {"source controls", [](WasmHostState& h) { return error_of(h.scm_create_source_control("i", kBig, {})); },
       [](const WasmHostState& h) { return h.source_controls.size(); }, [](WasmHostState& h) { h.scm_dispose(1); }},
      {"test controllers", [](WasmHostState& h) { return error_of(h.test_controller_create("i", kBig)); },
       [](const WasmHostState& h) { return h.test_controllers.size(); },
       [](WasmHostState& h) { h.test_controller_dispose(1); }},
      {"test runs", [](WasmHostState& h) { return error_of(h.test_run_create(0, kBig)); },
       [](const WasmHostState& h) { return h.test_runs.size(); }, nullptr},
      {"notebooks", [](WasmHostState& h) { return error_of(h.notebook_open_document(kBig)); },
       [](const WasmHostState& h) { return h.notebooks.size(); },
       [](WasmHostState& h) { ASSERT_TRUE(h.notebook_close_document(1)); }},
      {"task providers", [](WasmHostState& h) { return error_of(h.register_task_provider(kBig)); },
       [](const WasmHostState& h) { return h.task_providers.size(); },
       [](WasmHostState& h) { h.unregister_task_provider(1); }},
      {"debug adapters", [](WasmHostState& h) { return error_of(h.register_debug_adapter_descriptor("t", kBig, {})); },
       [](const WasmHostState& h) { return h.debug_adapters.size(); },
       [](WasmHostState& h) { h.unregister_debug_adapter_descriptor(1); }},
      {"language configurations",
       [](WasmHostState& h) {
         return error_of(h.register_language_configuration({.language_id = "toy", .word_pattern = kBig}));
       },
       [](const WasmHostState& h) { return h.language_configurations.size(); },
       [](WasmHostState& h) { h.unregister_language_configuration(1); }},
      {"status bar items",
       [](WasmHostState& h) {
         h.set_status_bar_item({.id = "i", .text = kBig});
         return std::optional<std::string>();
       },
       [](const WasmHostState& h) { return h.status_bar_items.size(); },
       [](WasmHostState& h) { h.remove_status_bar_item("i"); }, false},
      {"progress entries",
       [](WasmHostState& h) {
         h.with_progress({}, kBig);
         return std::optional<std::string>();
       },
       [](const WasmHostState& h) { return h.progress.size(); }, [](WasmHostState& h) { h.complete_progress(kBig); },
       false},
      {"diagnostics by URI",
       [](WasmHostState& h) {
         h.publish_diagnostics("file:///a.toy", {Diagnostic{.message = kBig}});
         return std::optional<std::string>();
       },
       [](const WasmHostState& h) { return h.diagnostics.size(); },
       [](WasmHostState& h) { h.clear_diagnostics("file:///a.toy"); }, false},
      {"output channels",
       [](WasmHostState& h) {
         h.output_channel_append_line(kBig, "x");
         return std::optional<std::string>();
       },
       [](const WasmHostState& h) { return h.output_channels.size(); },
       [](WasmHostState& h) { h.output_channel_clear(kBig); }, false},
      {"decoration types",
       [](WasmHostState& h) {
         h.create_decoration_type({.background_color = kBig});
         return std::optional<std::string>();
       },
       [](const WasmHostState& h) { return h.decoration_types.size(); },
       [](WasmHostState& h) { h.delete_decoration_type(1); }, false},
  };
  for (const auto& table : tables) {
    SCOPED_TRACE(table.name);
    Extensions e;
    EXPECT_EQ(table.add(*e.first), std::nullopt);
    EXPECT_EQ(table.size(*e.first), 1u);
    std::size_t one = e.budget->in_use();
    EXPECT_GT(one, kBig.size());

    // The second finds the first's share taken: the entry is not kept.
    auto refused = table.add(*e.second);
    if (table.answers_errors) {
      EXPECT_EQ(refused, std::string(table.name) + " reached the limit of all extensions");
    }
    EXPECT_EQ(table.size(*e.second), 0u);
    EXPECT_EQ(e.budget->in_use(), one);

    if (table.remove) {
      table.remove(*e.first);
      EXPECT_EQ(table.size(*e.first), 0u);
      EXPECT_EQ(e.budget->in_use(), 0u);
      EXPECT_EQ(table.add(*e.second), std::nullopt);
    } else {
      // A table with no way out gives back what it holds when its extension's state ends.
      e.first.reset();
      EXPECT_EQ(e.budget->in_use(), 0u);
      EXPECT_EQ(table.add(*e.second), std::nullopt);
    }
    EXPECT_EQ(table.size(*e.second), 1u);
    e.second.reset();
    EXPECT_EQ(e.budget->in_use(), 0u);
  }
}

TEST(SharedHostState, HistoriesDropTheirOldestForRoomInTheBudget) {
  Extensions e;
  const std::string line(20 << 10, 'l');
  // Three lines fit beside each other; each further one pushes out the oldest.
  for (int i = 0; i < 5; ++i) e.first->log_info(std::to_string(i) + line);
  ASSERT_EQ(e.first->log_lines.entries().size(), 3u);
  EXPECT_TRUE(e.first->log_lines.entries().front().starts_with("[info] 2"));
  EXPECT_LE(e.budget->in_use(), kBudget);
  // The second has nothing of its own to drop: its line is not kept, the first's stay.
  e.second->log_info(line);
  EXPECT_TRUE(e.second->log_lines.entries().empty());
  EXPECT_EQ(e.first->log_lines.entries().size(), 3u);
  // Status messages likewise, in what the log lines left.
  e.first.reset();
  for (int i = 0; i < 5; ++i) e.second->set_status_bar_message(line, std::nullopt);
  EXPECT_EQ(e.second->status_bar_messages.size(), 3u);
  EXPECT_EQ(e.second->status_bar_messages.begin()->first, 3u);
  e.second->clear_status_bar_message(5);
  e.second->clear_status_bar_message(4);
  e.second->clear_status_bar_message(3);
  EXPECT_EQ(e.budget->in_use(), 0u);
}

TEST(SharedHostState, TheBudgetComesFromTheEnvironment) {
  struct Case {
    const char* value;
    std::size_t limit;
  };
  const Case cases[] = {
      {nullptr, kTotalHostStateBytes},
      {"24", std::size_t{24} << 20},
      {"0", kTotalHostStateBytes},
      {"lots", kTotalHostStateBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    std::vector<std::string> entries;
    if (c.value) entries.push_back(std::string("ORBIN_WASM_TOTAL_HOST_STATE_MB=") + c.value);
    EXPECT_EQ(HostSettings::from_environment(testing::make_env(entries)).budget->limit(), c.limit);
  }
  // Every copy of the settings shares the one budget.
  HostSettings settings;
  HostSettings copy = settings;
  EXPECT_EQ(copy.budget, settings.budget);
}

}  // namespace
}  // namespace orbin::wasm
