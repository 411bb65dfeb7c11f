/*
 * Checks a table that stores values under 32-bit ids it hands out itself, starting at 1. Entries
 * are reached through callbacks or copied out by find, and removal can run a last step on the
 * entry. The tests follow the ids through wrap-around, failed creation and concurrent adds; the
 * rule behind them is that an id in use is not given out a second time.
 */
#include "core/id_table.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orbin {
namespace {

constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();

TEST(IdTable, HandsOutIdsFromOneAndWrapsToOneSkippingThoseInUse) {
  IdTable<std::string> table;
  EXPECT_EQ(table.add("a"), 1u);
  EXPECT_EQ(table.add("b"), 2u);
  EXPECT_EQ(table.add("c"), 3u);
  EXPECT_TRUE(table.remove(2, [](std::string&) {}));

  // Sets the id to be tried next, so the wrap can be reached without adding four billion entries.
  table.restart_ids_for_tests(kLast);
  EXPECT_EQ(table.add("last"), kLast);
  // Past the last id comes 1, never 0; 1 and 3 are still held, 2 is free again.
  EXPECT_EQ(table.add("wrapped"), 2u);
  // Counting goes on after 2: 3 is still held, so 4 is the next free id.
  EXPECT_EQ(table.add("next"), 4u);
  EXPECT_EQ(table.ids(), (std::vector<std::uint32_t>{1, 2, 3, 4, kLast}));
  EXPECT_EQ(table.find(1), "a");
  EXPECT_EQ(table.find(2), "wrapped");
}

TEST(IdTable, WithAndRemoveReachOnlyKnownEntriesAndRemoveAlwaysTakesTheEntryOut) {
  IdTable<std::string> table;
  const auto id = table.add("alpha");

  // When the callback returns a value, with wraps it in an optional that is empty for an unknown
  // id; for a callback returning nothing, as below, it reports just whether the id was found.
  EXPECT_EQ(table.with(id, [](std::string& s) { return s.size(); }), std::optional<std::size_t>(5));
  EXPECT_FALSE(table.with(id + 1, [](std::string& s) { return s.size(); }).has_value());
  // The callback works on the stored string itself, so the change is visible to the later find.
  EXPECT_TRUE(table.with(id, [](std::string& s) { s += "!"; }));
  EXPECT_FALSE(table.with(id + 1, [](std::string&) {}));
  EXPECT_EQ(table.find(id), "alpha!");

  // `end` sees the entry; a failing end leaves it removed all the same.
  auto ended = table.remove(id, [](std::string& s) -> Result<void> { return fail("could not end " + s); });
  ASSERT_TRUE(ended.has_value());
  // Two layers: the outer optional tells whether the id was known, the inner Result how the ending
  // went.
  EXPECT_EQ(ended->error(), "could not end alpha!");
  EXPECT_FALSE(table.find(id).has_value());
  EXPECT_FALSE(table.remove(id, [](std::string&) {}));
  EXPECT_TRUE(table.ids().empty());
}

TEST(IdTable, AddMadeStoresNothingWhenTheMakerFailsAndDoesNotHandTheIdOutAgain) {
  IdTable<std::string> table;
  // The maker is told its id before anything is stored, so a value can contain its own id.
  auto failed = table.add_made([](std::uint32_t id) -> Result<std::string> {
    EXPECT_EQ(id, 1u);
    return fail("no luck");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no luck");
  EXPECT_TRUE(table.ids().empty());

  auto made = table.add_made([](std::uint32_t id) -> Result<std::string> { return "made as " + std::to_string(id); });
  ASSERT_TRUE(made);
  // The failed attempt used up id 1, so the first success gets 2.
  EXPECT_EQ(*made, 2u);
  EXPECT_EQ(table.find(2), "made as 2");
}

TEST(IdTable, ConcurrentAddsNeverShareAnId) {
  IdTable<int> table;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Each thread appends to its own vector and the outer one is sized beforehand, so the table is
  // the only thing the threads contend for.
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(table.add(i));
    });
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  // The set drops duplicates, so fewer than 4 * 500 = 2000 members would mean a shared id. With
  // 2000 distinct ids, a lowest of 1 and a highest of 2000 also prove that none was skipped.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach));
}

}  // namespace
}  // namespace orbin
