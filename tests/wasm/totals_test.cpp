// What many extensions do together, each within every bound of its own: merged answers too
// large for the editor, host state that adds up, and fan-outs over extensions slow in turn.
// Each is bounded as a whole, and the peak memory of the test process shows it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/answer.hpp"
#include "extensions/diagnostics.hpp"
#include "support/env.hpp"
#include "support/harness.hpp"
#include "support/loaded_extension.hpp"
#include "support/log_capture.hpp"
#include "support/memory.hpp"
#include "support/temp_dir.hpp"
#include "wasm/json_shapes.hpp"
#include "wasm/providers.hpp"
#include "wasm/runtime.hpp"

namespace orbin::wasm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tables = WasmExtensionRuntime::Tables;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The address sanitizer keeps freed memory aside and adds its own, so there the resident sizes
// say nothing; the answers still speak.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

std::shared_ptr<WasmExtensionRuntime> make_runtime(std::chrono::milliseconds bound = kExtensionCallBound,
                                                   HostSettings settings = HostSettings::from_environment()) {
  auto created = WasmExtensionRuntime::create(bound, std::move(settings));
  EXPECT_TRUE(created) << created.error();
  return created ? *created : nullptr;
}

void load(WasmExtensionRuntime& runtime, const std::string& fixture, int copies) {
  for (int i = 1; i <= copies; ++i) {
    auto loaded = runtime.load_extension(fixture_manifest(fmt::format("{}.{}", fixture, i), fixture));
    ASSERT_TRUE(loaded) << loaded.error();
  }
}

// What `step` took at its peak beyond what was resident before it.
template <class Step>
std::uint64_t peak_growth_of(Step step) {
  testing::release_free_memory();
  std::uint64_t before = testing::resident_bytes();
  EXPECT_TRUE(testing::reset_peak_resident());
  step();
  std::uint64_t peak = testing::peak_resident_bytes();
  return peak > before ? peak - before : 0;
}

const TextDocument kDocument{"file:///a.toy", "toy", 1};

TEST(MergedAnswerBudget, TheTextCountedIsTheTextTheDispatcherWrites) {
  const Json values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      "",
      "quote \" backslash \\ controls \b\f\n\r\t \x01\x1f end",
      "UTF-8 as it is: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      Json::array(),
      Json::object(),
      Json{{"extensionId", "a"}, {"result", "{\"ok\":1}"}},
      Json::array({1, "two", Json::array({nullptr}), Json{{"k\n", Json::object()}}}),
  };
  for (const auto& value : values) EXPECT_EQ(json_text_size(value), json_text(value).size()) << json_text(value);
  // A float within a few bytes, whichever way it is written.
  for (double value : {0.5, 1.0, -2.25e-300, 1e300})
    EXPECT_NEAR(static_cast<double>(json_text_size(value)), static_cast<double>(json_text(value).size()), 3) << value;
}

TEST(MergedAnswerBudget, AnItemWithAStringPastItsBoundIsLeftOut) {
  using Field = std::optional<std::string> CompletionItem::*;
  struct Case {
    const char* name;
    Field field;  // null: the label
    std::size_t bound;
  };
  const Case cases[] = {
      {"label", nullptr, kMaxCompletionLineBytes},
      {"detail", &CompletionItem::detail, kMaxCompletionLineBytes},
      {"filter text", &CompletionItem::filter_text, kMaxCompletionLineBytes},
      {"sort text", &CompletionItem::sort_text, kMaxCompletionLineBytes},
      {"documentation", &CompletionItem::documentation, kMaxCompletionTextBytes},
      {"insert text", &CompletionItem::insert_text, kMaxCompletionTextBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item_with = [&](std::size_t bytes) {
      CompletionItem item{.label = "l"};
      if (c.field)
        item.*(c.field) = std::string(bytes, 'x');
      else
        item.label = std::string(bytes, 'x');
      return item;
    };
    auto at_bound = merged_completion_item_json(item_with(c.bound));
    ASSERT_TRUE(at_bound);
    EXPECT_EQ(json_text_size(*at_bound), json_text(*at_bound).size());
    EXPECT_EQ(merged_completion_item_json(item_with(c.bound + 1)), std::nullopt);
  }
}

TEST(MergedAnswerBudget, CompletionItemsAreBoundedOneByOneAndTogether) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  testing::LogCapture logs;

  // Three extensions answer 1000 items each, every label 120,000 bytes: each item passes the
  // label's bound and is left out, so nothing is answered and little is ever held.
  load(*runtime, "huge-labels", 3);
  Result<Json> huge;
  std::uint64_t huge_peak = peak_growth_of([&] { huge = provide_completion_all(*runtime, kDocument, {}); });
  ASSERT_TRUE(huge) << huge.error();
  EXPECT_EQ(*huge, Json(nullptr));
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(logs.has(log::Level::Warn,
                         fmt::format("WASM completion items from huge-labels.{} left out: 1000 with a string past its "
                                     "bound",
                                     i)));
  for (int i = 1; i <= 3; ++i) runtime->unload_extension(fmt::format("huge-labels.{}", i));

  // Items within their bounds, 26 MB of text from each extension: two are answered whole, a
  // third passes the byte budget and the answer is refused.
  load(*runtime, "wide-items", 2);
  auto two = provide_completion_all(*runtime, kDocument, {});
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ((*two)["items"].size(), 2000u);
  const Json& item = (*two)["items"][1999];
  EXPECT_EQ(item["label"], std::string(2000, 'l'));
  EXPECT_EQ(item["insertText"], item["label"]);
  EXPECT_EQ(item["sortText"], "0" + std::string(2000, 'l'));
  EXPECT_EQ(item["documentation"], std::string(20000, 'd'));
  two = Json();

  load(*runtime, "wide-items", 3);  // the third beside the two
  Result<Json> three;
  std::uint64_t wide_peak = peak_growth_of([&] { three = provide_completion_all(*runtime, kDocument, {}); });
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), "completion results too large: more than 67108864 bytes from the extensions");

  if (kMemoryTells) {
    // Unbounded, the three took the editor past 3 GiB: each label kept three times over, for
    // every extension. Now one extension's answer is held twice while it is read (by the
    // runtime, then as strings) and let go before the next is read.
    constexpr std::uint64_t kOneAnswer = 1000 * 120000;
    EXPECT_LT(huge_peak, 2 * kOneAnswer + 32 * kMiB) << huge_peak / kMiB << " MiB";
    // The budget's worth of gathered items, and the last answer read in.
    EXPECT_LT(wide_peak, 3 * kMaxMergedBytes) << wide_peak / kMiB << " MiB";
  }
}

// What lifting one answer may copy is bounded before any merge sees it: wasmtime counts every
// byte it copies out of the guest (each string, and a value's worth for each element and field)
// against a budget of 128 MiB per crossing, and a call past it fails.
TEST(LiftedAnswerBound, ItemsSharingOneLargeStringAreRefusedWhileTheyAreRead) {
  constexpr std::uint64_t kLiftBudget = 128 * kMiB;
  const std::string kRefusal =
      "too much data is being copied between the host and the guest: fuel allocated for hostcalls has been exhausted";
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  testing::LogCapture logs;
  // 1000 items pointing at one 1 MiB label in the extension's memory: 1 GiB once read, and
  // twice that with the copy the runtime makes of what it read (kept small, so that a runtime
  // without the budget fails here rather than exhausting the machine).
  load(*runtime, "shared-label", 1);
  const WasmProviderParams asked{"shared-label.1", kDocument.uri, kDocument.language_id, 1, 0, 0};
  Result<Json> answer;
  std::uint64_t peak = peak_growth_of([&] { answer = provide_completion(*runtime, asked); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "completion call failed: " + kRefusal);
  if (kMemoryTells) {
    EXPECT_LT(peak, kLiftBudget + 32 * kMiB) << peak / kMiB << " MiB";
  }

  // The refusal ends the call, not the instance: asked again, the extension answers the same,
  // and its other exports answer as before.
  answer = provide_completion(*runtime, asked);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "completion call failed: " + kRefusal);
  auto hover = provide_hover(*runtime, asked);
  ASSERT_TRUE(hover) << hover.error();
  EXPECT_EQ(*hover, Json(nullptr));

  // In a merge it is a failed extension like any other: left out, and the others answered.
  load(*runtime, "wide-items", 1);
  auto merged = provide_completion_all(*runtime, kDocument, {});
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ((*merged)["items"].size(), 1000u);
  EXPECT_TRUE(logs.has(log::Level::Warn, "WASM completion error from shared-label.1: " + kRefusal));
}

// A host function's byte lists cross by type, a byte as a byte: as values, a 16 MiB read took
// the editor past 1 GiB, and a write of a little over 3 MiB passed the budget of one crossing
// (a value's worth per byte) and trapped the guest.
TEST(ByteListsCrossing, LargeReadsAndWritesOfBytesTakeAboutTheirOwnSize) {
  constexpr std::size_t kSize = 48 * kMiB;
  testing::TempDir dir;
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  runtime->locked([&](Tables& tables) { tables.workspace_folders = {dir.mkdir("ws")}; });
  // Each call in an instance of its own, so that each grows its guest's memory alike.
  load(*runtime, "files", 4);
  int calls = 0;
  auto call = [&](const std::string& function, const std::string& args) {
    auto answer = runtime->locked([&](Tables& tables) {
      auto& extension = tables.extensions.at(fmt::format("files.{}", ++calls));
      return call_execute_command(extension.bindings, extension.context(), function, args);
    });
    if (!answer) return Json("call failure: " + answer.error().message);
    if (!*answer) return Json("error: " + answer->error());
    return Json::parse(**answer);
  };

  std::string content(kSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string written = dir.at("ws/written.bin");
  const std::string args = written + "\n" + content;
  Json wrote;
  std::uint64_t text_peak = peak_growth_of([&] { wrote = call("write-file", args); });
  EXPECT_EQ(wrote, Json::parse(R"({"ok":null})"));
  std::uint64_t write_peak = peak_growth_of([&] { wrote = call("write-file-bytes", args); });
  EXPECT_EQ(wrote, Json::parse(R"({"ok":null})"));
  EXPECT_TRUE(testing::read_whole_file(written) == content);

  const std::string read = dir.write("ws/read.bin", content);
  content = std::string();
  Json answer;
  std::uint64_t read_peak = peak_growth_of([&] { answer = call("read-file-bytes", read); });
  EXPECT_EQ(answer, Json::parse(fmt::format(R"({{"ok":{}}})", kSize)));
  EXPECT_EQ(call("read-file-bytes", dir.at("ws/missing")),
            Json::parse(R"j({"err":"No such file or directory (os error 2)"})j"));
  if (kMemoryTells) {
    // Bytes cost no more than the same bytes as text (the argument's own copies take most of
    // either), and a read holds the host's bytes, the runtime's copy and the guest's.
    EXPECT_LT(write_peak, text_peak + 8 * kMiB) << write_peak / kMiB << " MiB, as text " << text_peak / kMiB;
    EXPECT_LT(read_peak, 4 * kSize) << read_peak / kMiB << " MiB";
  }
}

TEST(MergedAnswerBudget, CommandAnswersPastTheBudgetAreRefused) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  // Four extensions answer 120 MiB of text each.
  load(*runtime, "huge-command", 4);
  std::uint64_t guests_before = runtime->memory_in_use();
  Result<Json> answer;
  std::uint64_t peak = peak_growth_of([&] { answer = execute_command_all(*runtime, "any", ""); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "execute command results too large: more than 67108864 bytes from the extensions");
  // The first answer alone passes the budget: no other extension was asked to write its own.
  std::uint64_t guests = runtime->memory_in_use() - guests_before;
  EXPECT_LT(guests, 2 * (std::uint64_t{120} << 20));
  if (kMemoryTells) {
    // Unbounded, the four gave a 480 MiB answer and the process several times that. Beside the
    // guest's own memory, the one answer is held twice while it is read (by the runtime and as
    // a string), and never copied again.
    EXPECT_LT(peak - std::min(peak, guests), 5 * kMaxMergedBytes) << peak / kMiB << " MiB";
  }
}

// Runs the hoarder's `command` in the loaded extension `id`, answering its text or what failed.
std::string run_in(WasmExtensionRuntime& runtime, const std::string& id, const std::string& command,
                   const std::string& args) {
  return runtime.locked([&](Tables& tables) {
    auto& extension = tables.extensions.at(id);
    auto answer = call_execute_command(extension.bindings, extension.context(), command, args);
    if (!answer) return "call failure: " + answer.error().message;
    return *answer ? **answer : "error: " + answer->error();
  });
}

bool holds(const Json& refusals, const std::string& refusal) {
  return std::find(refusals.begin(), refusals.end(), refusal) != refusals.end();
}

// Whether `refusals` hold one of `table`'s by the shared budget, naming a hoarder as the one
// holding most.
bool refused_by_budget(const Json& refusals, const std::string& table) {
  return std::any_of(refusals.begin(), refusals.end(), [&](const Json& refusal) {
    const std::string& text = refusal.get_ref<const std::string&>();
    return text.starts_with(table + " reached ") && text.find(" of all extensions; hoard.") != std::string::npos &&
           text.ends_with(" holds the most");
  });
}

TEST(SharedHostState, TwelveExtensionsFillingEveryTableStayWithinTheBudgetTheyShare) {
  constexpr std::uint64_t kBudget = 24 * kMiB;
  HostSettings settings = HostSettings::from_environment(testing::make_env({"ORBIN_WASM_TOTAL_HOST_STATE_MB=24"}));
  std::shared_ptr<HostStateBudget> budget = settings.budget;
  ASSERT_EQ(budget->limit(), kBudget);
  auto runtime = make_runtime(kExtensionCallBound, std::move(settings));
  ASSERT_TRUE(runtime);
  load(*runtime, "hoard", 12);

  // Each offers every table 32 entries of 128 KiB, about 80 MiB within its own caps: 960 MiB
  // for the twelve, were it not for what they share.
  std::vector<Json> answers;
  testing::release_free_memory();
  std::uint64_t before = testing::resident_bytes();
  for (const auto& id : runtime->list_extensions())
    answers.push_back(Json::parse(run_in(*runtime, id, "fill", "32 131072")));
  std::uint64_t growth = testing::resident_bytes() - before;

  EXPECT_LE(budget->in_use(), kBudget);
  EXPECT_GT(budget->in_use(), kBudget - 2 * kMiB) << "together they fill the budget";
  // None holds more than the equal split: the first ones leave the last theirs. Each kept some,
  // and the tables that refuse said why, naming the one holding most.
  runtime->locked([&](Tables& tables) {
    for (const auto& [id, extension] : tables.extensions) {
      EXPECT_LE(extension.host->share_held(), kBudget / 12) << id;
      EXPECT_GT(extension.host->share_held(), kBudget / 12 - 512 * 1024) << id;
    }
  });
  for (const Json& answer : answers) {
    EXPECT_GT(answer["kept"].get<int>(), 0);
    for (std::string table : {"configuration values", "secrets", "source controls", "untitled documents"})
      EXPECT_TRUE(refused_by_budget(answer["refusals"], table)) << table << " in " << answer["refusals"].dump();
  }
  if (kMemoryTells) {
    EXPECT_LT(growth, kBudget + 16 * kMiB) << growth / kMiB << " MiB";
  }

  // What each took goes back with it.
  for (const auto& id : runtime->list_extensions()) runtime->unload_extension(id);
  EXPECT_EQ(budget->in_use(), 0u);
}

// A hoarder fills diagnostics and every other table; beside it another extension keeps all it
// writes, and the refusals name the hoarder. Unbounded, 10,000 URIs of 100 KB diagnostics took
// the whole budget and the other's storage was refused until the hoarder went.
TEST(SharedHostState, AHoarderLeavesTheOthersTheirShare) {
  HostSettings settings = HostSettings::from_environment(testing::make_env({"ORBIN_WASM_TOTAL_HOST_STATE_MB=24"}));
  std::shared_ptr<HostStateBudget> budget = settings.budget;
  auto runtime = make_runtime(kExtensionCallBound, std::move(settings));
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->load_extension(fixture_manifest("hoarder", "hoard")));
  ASSERT_TRUE(runtime->load_extension(fixture_manifest("neighbour", "hoard")));
  testing::LogCapture logs;

  Json hoarded = Json::parse(run_in(*runtime, "hoarder", "fill", "200 102400"));
  EXPECT_LE(budget->in_use(), budget->share());
  EXPECT_GT(budget->in_use(), budget->share() - kMiB);
  EXPECT_EQ(budget->largest_holder(), "hoarder");
  for (std::string table : {"storage values", "secrets", "untitled documents", "test runs"})
    EXPECT_TRUE(holds(hoarded["refusals"], table + " reached this extension's share of the limit of all "
                                                   "extensions; hoarder holds the most"))
        << table << " in " << hoarded["refusals"].dump();
  // Diagnostics answer nothing: the log says it, naming the hoarder.
  EXPECT_TRUE(logs.has(log::Level::Warn,
                       "[wasm-ext] hoarder: diagnostics by URI reached this extension's share of all extensions' "
                       "host state; more are refused; hoarder holds the most"));

  // The neighbour's storage, documents and channels, and every other table, take all it gives.
  Json kept = Json::parse(run_in(*runtime, "neighbour", "fill", "10 10000"));
  EXPECT_EQ(kept["refusals"], Json::array());
  EXPECT_GT(kept["kept"].get<int>(), 0);
  runtime->locked([&](Tables& tables) {
    const WasmHostState& neighbour = *tables.extensions.at("neighbour").host;
    EXPECT_EQ(neighbour.storage.size(), 10u);
    EXPECT_EQ(neighbour.untitled_documents.size(), 10u);
    EXPECT_EQ(neighbour.output_channels.size(), 10u);
    EXPECT_EQ(neighbour.diagnostics.size(), 10u);
  });

  // Instantiated again, and unloaded, the hoarder gives back its whole share.
  std::size_t neighbours =
      runtime->locked([&](Tables& tables) { return tables.extensions.at("neighbour").host->share_held(); });
  // Marked as a call that ran out its bound leaves it, the runtime's own thread instantiates it
  // again once the lock is let go.
  const WasmHostState* before = runtime->locked([&](Tables& tables) {
    auto& hoarder = tables.extensions.at("hoarder");
    hoarder.bindings.ran_out = true;
    return hoarder.host.get();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (runtime->locked([&](Tables& tables) { return tables.extensions.at("hoarder").host.get() == before; }) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runtime->locked([&](Tables& tables) {
    ASSERT_NE(tables.extensions.at("hoarder").host.get(), before) << "not instantiated again";
    EXPECT_EQ(budget->in_use(), neighbours + tables.extensions.at("hoarder").host->share_held());
  });
  EXPECT_EQ(budget->largest_holder(), "neighbour");
  runtime->unload_extension("hoarder");
  EXPECT_EQ(budget->in_use(), neighbours);
}

// Empty lines hold no text but take a string each: counted by their text alone, one channel of
// them took the whole shared budget and every other extension's tables refused.
TEST(SharedHostState, AChannelOfEmptyLinesStaysWithinItsCap) {
  constexpr std::uint64_t kBudget = 8 * kMiB;
  HostSettings settings = HostSettings::from_environment(testing::make_env({"ORBIN_WASM_TOTAL_HOST_STATE_MB=8"}));
  std::shared_ptr<HostStateBudget> budget = settings.budget;
  auto runtime = make_runtime(kExtensionCallBound, std::move(settings));
  ASSERT_TRUE(runtime);
  load(*runtime, "hoard", 2);
  auto run = [&](const std::string& id, const std::string& command, const std::string& args) {
    return run_in(*runtime, id, command, args);
  };

  // 300000 of them would take the whole budget.
  ASSERT_EQ(run("hoard.1", "blank", "300000"), "done");
  const std::size_t cap = HostTableCaps{}.history_bytes;
  runtime->locked([&](Tables& tables) {
    const auto& channel = tables.extensions.at("hoard.1").host->output_channels.at("blank");
    EXPECT_EQ(channel.entries().size(), cap / sizeof(std::string));
    EXPECT_LE(channel.bytes(), cap);
  });
  EXPECT_LT(budget->in_use(), cap + 64 * 1024);

  // The other extension keeps all it is given.
  Json filled = Json::parse(run("hoard.2", "fill", "4 100"));
  EXPECT_EQ(filled["refusals"], Json::array());
  EXPECT_GT(filled["kept"].get<int>(), 0);
  EXPECT_LE(budget->in_use(), kBudget);
}

// Copies of the slow extension under a call bound of `bound`, asked through the commands, with
// the diagnostics records they report to.
struct SlowExtensions {
  std::shared_ptr<WasmExtensionRuntime> runtime;
  std::shared_ptr<extensions::ExtensionDiagnosticsStore> diagnostics =
      std::make_shared<extensions::ExtensionDiagnosticsStore>();
  testing::CommandHarness harness;

  SlowExtensions(std::chrono::milliseconds bound, int copies) : runtime(make_runtime(bound)) {
    if (!runtime) return;
    load(*runtime, "slow", copies);
    harness.manage(runtime);
    harness.manage(diagnostics);
  }
};

TEST(FanOutBound, ACallRunningAtTheBoundEndsOfItselfAndRunsPastLastTheNextTime) {
  // Each waits 1.5 s, well within the bound of its own call: one after another, 4.5 s.
  constexpr std::chrono::milliseconds kBound{2500};
  SlowExtensions slow(kBound, 3);
  ASSERT_TRUE(slow.runtime);
  auto& [runtime, diagnostics, harness] = slow;
  testing::LogCapture logs;

  // The first answers; the second, still running when the bound passes, answers too; the third
  // is not asked.
  auto asked = Clock::now();
  Json results = harness.ok("wasm_execute_command_all", {{"commandId", "wait"}, {"args", ""}});
  auto took = Clock::now() - asked;
  EXPECT_EQ(results, Json::parse(R"~([{"extensionId":"slow.1","result":"slept"},)~"
                                 R"~({"extensionId":"slow.2","result":"slept"},)~"
                                 R"~({"error":"not asked: execute command ran past 2.5 s","extensionId":"slow.3"}])~"));
  EXPECT_GE(took, 3s - 100ms);
  EXPECT_LT(took, 2 * kBound);
  for (const auto& text : logs.texts()) EXPECT_EQ(text.find("instantiated again"), std::string::npos) << text;

  // The one that ran past is asked last: the one not asked before now answers.
  asked = Clock::now();
  Json locations =
      harness.ok("wasm_provide_definition_all",
                 {{"uri", "file:///a.toy"}, {"languageId", "toy"}, {"version", 1}, {"line", 0}, {"character", 0}});
  took = Clock::now() - asked;
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_LT(took, 2 * kBound);

  // The diagnostics records hold each extension not asked as failed, with the latest cause.
  auto records = diagnostics->runtime_status();
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(records[0].id, "slow.2");
  EXPECT_EQ(records[0].error, "not asked: definition ran past 2.5 s");
  EXPECT_EQ(records[0].errorCount, 1u);
  EXPECT_EQ(records[1].id, "slow.3");
  EXPECT_EQ(records[1].error, "not asked: execute command ran past 2.5 s");
  EXPECT_EQ(records[1].errorCount, 1u);
}

// An extension past its own bound fails its call as any failure; the interrupt's trap left it
// unusable, so it is instantiated again, after the fan-out has answered. The extensions not
// asked meanwhile keep their instance and everything their host state holds, and one that traps
// of itself is left as its trap left it.
TEST(FanOutBound, OnlyAnExtensionPastItsOwnBoundIsInstantiatedAgainAndOutsideTheFanOut) {
  constexpr std::chrono::milliseconds kBound{1000};
  SlowExtensions extensions(kBound, 0);
  ASSERT_TRUE(extensions.runtime);
  auto& [runtime, diagnostics, harness] = extensions;
  for (const auto& [id, fixture] :
       {std::pair{"a.slow", "slow"}, std::pair{"b.hoard", "hoard"}, std::pair{"c.trap", "trap-all"}}) {
    auto loaded = runtime->load_extension(fixture_manifest(id, fixture));
    ASSERT_TRUE(loaded) << loaded.error();
  }
  testing::LogCapture logs;
  auto host_of = [&](const std::string& id) {
    return runtime->locked([&](Tables& tables) { return tables.extensions.at(id).host.get(); });
  };
  auto instantiated_again = [&](const std::string& id) {
    const std::string text = "WASM extension " + id + " instantiated again after its call ran out";
    const auto texts = logs.texts();
    return std::count(texts.begin(), texts.end(), text);
  };
  auto wait_for_instantiations = [&](const std::string& id, std::ptrdiff_t count) {
    for (auto deadline = Clock::now() + 10s; instantiated_again(id) < count && Clock::now() < deadline;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(instantiated_again(id), count);
  };
  // A secret, a stored value, a channel line and more, each of 8 bytes, under "k0".
  runtime->locked([&](Tables& tables) {
    auto& hoard = tables.extensions.at("b.hoard");
    auto filled = call_execute_command(hoard.bindings, hoard.context(), "fill", "1 8");
    ASSERT_TRUE(filled && *filled);
  });
  const WasmHostState* innocent = host_of("b.hoard");
  const WasmHostState* trapping = host_of("c.trap");
  const WasmHostState* slow = host_of("a.slow");

  // The slow one, asked first, waits past its own bound: that used the fan-out's too.
  auto asked = Clock::now();
  Json results = harness.ok("wasm_execute_command_all", {{"commandId", "recall"}, {"args", "k0"}});
  auto took = Clock::now() - asked;
  EXPECT_EQ(results, Json::parse(R"~([{"error":"not asked: execute command ran past 1 s","extensionId":"b.hoard"},)~"
                                 R"~({"error":"not asked: execute command ran past 1 s","extensionId":"c.trap"}])~"));
  EXPECT_LT(took, 2 * kBound);
  EXPECT_TRUE(logs.has_prefix(log::Level::Warn, "[wasm] execute_command trap from a.slow: "));
  wait_for_instantiations("a.slow", 1);
  EXPECT_NE(host_of("a.slow"), slow);
  EXPECT_EQ(host_of("b.hoard"), innocent);

  // Asked first now, the innocent one answers from the state it had; the one that traps of
  // itself is left out, and the slow one, asked last, runs out again.
  results = harness.ok("wasm_execute_command_all", {{"commandId", "recall"}, {"args", "k0"}});
  EXPECT_EQ(results, Json::parse(R"~([{"extensionId":"b.hoard",)~"
                                 R"~("result":"{\"secret\":\"hhhhhhhh\",\"storage\":\"hhhhhhhh\"}"}])~"));
  EXPECT_TRUE(logs.has_prefix(log::Level::Warn, "[wasm] execute_command trap from c.trap: "));
  wait_for_instantiations("a.slow", 2);
  EXPECT_EQ(host_of("b.hoard"), innocent);
  EXPECT_EQ(host_of("c.trap"), trapping);
  EXPECT_EQ(instantiated_again("b.hoard"), 0);
  EXPECT_EQ(instantiated_again("c.trap"), 0);
}

}  // namespace
}  // namespace orbin::wasm
