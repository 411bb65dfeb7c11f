/*
 * These tests drive the bisect commands through the dispatcher and compare the JSON they answer
 * with worked examples. A start splits the activated extensions into an enabled and a disabled
 * half, and each good or bad answer narrows the candidates until one is left or none can be split.
 * The tests check that state together with the disabledByBisect flags in the runtime status,
 * because the two are read by separate commands and must agree. A session with activated entries
 * has to exist before a start can succeed.
 */
#include <algorithm>

#include "commands/extension_diagnostics_support.hpp"

namespace orbin::testing {
namespace {

// Adds a ready-made session and a reader of the bisect flags to the shared command fixture, so a
// test can compare the flags with the lists in the bisect state.
class Bisect : public DiagnosticsCommands {
 protected:
  // A session of `n` activated extensions p01..pNN (ids sort in this order).
  std::vector<std::string> activate(int n) {
    std::vector<std::string> out;
    Json ids = Json::array();
    for (int i = 1; i <= n; ++i) {
      // The zero padding keeps text order equal to number order: p02 sorts before p10, while an
      // unpadded p2 would sort after it.
      out.push_back(fmt::format("p{:02}", i));
      ids.push_back(out.back());
    }
    session(ids.dump());
    // Registering only makes the ids known. A start takes activated entries, so each id also
    // reports a successful activation of 1 ms.
    for (const auto& id : out) activated(id, 1);
    return out;
  }
  // Collects the ids in the order the status lists them, which is sorted by id, so the result can
  // be compared directly with a disabledIds list.
  std::vector<std::string> flagged() {
    std::vector<std::string> out;
    for (const auto& r : ok("extension_runtime_status"))
      if (r["disabledByBisect"]) out.push_back(r["id"]);
    return out;
  }
};

using Ids = std::vector<std::string>;

// Five candidates split as 5 / 2 = 2 enabled and 3 disabled. "Bad" means the problem is still
// there, which clears the three disabled ones; "good" means it went away, so the disabled p02 is
// the culprit and p01 joins the good list last.
TEST_F(Bisect, FiveExtensionWalkThrough) {
  activate(5);
  struct Step {
    const char* command;
    bool active;
    int round, total_rounds;
    Ids enabled, disabled, bad, good;
  } steps[] = {
      {"extension_bisect_start", true, 0, 4, {"p01", "p02"}, {"p03", "p04", "p05"}, {}, {}},
      {"extension_bisect_bad", true, 1, 2, {"p01"}, {"p02"}, {}, {"p03", "p04", "p05"}},
      {"extension_bisect_good",
       false,
       2,
       1,
       {"p01", "p02", "p03", "p04", "p05"},
       {},
       {"p02"},
       {"p03", "p04", "p05", "p01"}},
  };
  for (const auto& s : steps) {
    const Json state = ok(s.command);
    const Json expected = {{"active", s.active},
                           {"round", s.round},
                           {"totalRounds", s.total_rounds},
                           {"allExtensionIds", Ids{"p01", "p02", "p03", "p04", "p05"}},
                           {"enabledIds", s.enabled},
                           {"disabledIds", s.disabled},
                           {"confirmedBad", s.bad},
                           {"confirmedGood", s.good}};
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(state.dump(), expected.dump()) << s.command;
    EXPECT_EQ(flagged(), s.disabled) << s.command;
    // Asking for the state must return what the last command answered and must not advance the
    // bisect.
    EXPECT_EQ(ok("extension_bisect_state"), state);
  }
}

TEST_F(Bisect, SmallStarts) {
  // One candidate: nothing disabled; bad records it, good records nothing; round stays 0.
  for (const char* answer : {"extension_bisect_bad", "extension_bisect_good"}) {
    activate(1);
    const Json start = ok("extension_bisect_start");
    EXPECT_EQ(start["enabledIds"], Json::array({"p01"}));
    EXPECT_EQ(start["disabledIds"], Json::array());
    // The total counts one round more than the halvings needed: 1 for one candidate, 2 for two, 3
    // for three and 4 for five.
    EXPECT_EQ(start["totalRounds"], 1);
    EXPECT_TRUE(flagged().empty());
    const Json end = ok(answer);
    EXPECT_FALSE(end["active"]);
    EXPECT_EQ(end["round"], 0);
    EXPECT_EQ(end["confirmedBad"],
              std::string(answer) == "extension_bisect_bad" ? Json::array({"p01"}) : Json::array());
  }
  // Two: good and bad each end after one round.
  for (const char* answer : {"extension_bisect_good", "extension_bisect_bad"}) {
    activate(2);
    const Json start = ok("extension_bisect_start");
    EXPECT_EQ(start["enabledIds"], Json::array({"p01"}));
    EXPECT_EQ(start["disabledIds"], Json::array({"p02"}));
    EXPECT_EQ(start["totalRounds"], 2);
    const Json end = ok(answer);
    // With p01 enabled and p02 disabled, "good" blames the disabled p02 and "bad" blames the
    // enabled p01.
    const bool good = std::string(answer) == "extension_bisect_good";
    EXPECT_EQ(end["confirmedGood"], Json::array({good ? "p01" : "p02"}));
    EXPECT_EQ(end["confirmedBad"], Json::array({good ? "p02" : "p01"}));
    EXPECT_EQ(end["round"], 1);
    EXPECT_FALSE(end["active"]);
  }
  activate(3);
  const Json three = ok("extension_bisect_start");
  // An odd count rounds the enabled half down: 3 / 2 = 1 stays on and two are switched off.
  EXPECT_EQ(three["enabledIds"], Json::array({"p01"}));
  EXPECT_EQ(three["disabledIds"], Json::array({"p02", "p03"}));
  EXPECT_EQ(three["totalRounds"], 3);
}

TEST_F(Bisect, FindsAScriptedCulpritInThePromisedRounds) {
  // Covers the single candidate, the smallest split, an uneven size and a power of two. Sixteen
  // extensions promise 5 rounds and need 4 answers: 16, 8, 4, 2, 1.
  for (int n : {1, 2, 5, 16}) {
    for (int culprit = 0; culprit < n; ++culprit) {
      const auto ids = activate(n);
      Json state = ok("extension_bisect_start");
      const int promised = state["totalRounds"];
      int answers = 0;
      while (state["active"]) {
        // The problem is gone exactly when the culprit is among the disabled.
        const auto disabled = state["disabledIds"].get<Ids>();
        // With one extension nothing is disabled, so the simulated problem persists and the answer
        // is "bad", which confirms that extension.
        const bool gone = std::find(disabled.begin(), disabled.end(), ids[culprit]) != disabled.end();
        state = ok(gone ? "extension_bisect_good" : "extension_bisect_bad");
        ++answers;
        // This bound also ends the loop if a bisect stops narrowing, which would otherwise run
        // forever.
        ASSERT_LE(answers, promised);
      }
      EXPECT_EQ(state["confirmedBad"], Json::array({ids[culprit]})) << n << " " << culprit;
      EXPECT_EQ(state["confirmedGood"].size(), static_cast<std::size_t>(n - 1));
      // A single candidate uses its one promised round, so the strict bound holds from two
      // candidates upwards.
      if (n >= 2) {
        EXPECT_LT(answers, promised);
      }
      // The total is worked out again from the remaining candidates, and one candidate gives 1.
      EXPECT_EQ(state["totalRounds"], 1);
    }
  }
}

TEST_F(Bisect, FlagsFollowTheBisect) {
  activate(4);
  ok("extension_report_deactivated", R"({"extensionId":"p04"})");
  session(R"(["p01","p02","p03","p04","p05","p06"])");
  // The activations arrive out of order to show that the candidates are sorted by id. In this
  // session p03 reports a failure and p04 reports nothing, so neither takes part.
  for (const char* id : {"p06", "p02", "p05", "p01"}) activated(id, 1);
  ok("extension_report_activated", R"({"report":{"extensionId":"p03","activationTimeMs":1,"error":"x"}})");
  const Json start = ok("extension_bisect_start");
  EXPECT_EQ(start["allExtensionIds"], Json::array({"p01", "p02", "p05", "p06"})) << "only activated entries";
  EXPECT_EQ(flagged(), (Ids{"p05", "p06"}));

  // A start during a bisect begins afresh.
  ok("extension_bisect_bad");
  // The answer clears p05 and p06, so their flags go away, and the next split of p01 and p02
  // disables p02.
  EXPECT_EQ(flagged(), (Ids{"p02"}));
  const Json again = ok("extension_bisect_start");
  EXPECT_EQ(again["round"], 0);
  EXPECT_EQ(again["confirmedGood"], Json::array());
  EXPECT_EQ(flagged(), (Ids{"p05", "p06"}));

  // A new session keeps the bisect but starts its entries unflagged; the next answer
  // refreshes the flags and skips ids without an entry.
  session(R"(["p01","p02"])");
  EXPECT_TRUE(flagged().empty());
  EXPECT_TRUE(ok("extension_bisect_state")["active"]);
  const Json after = ok("extension_bisect_bad");
  // The restarted bisect had p01 and p02 enabled, so "bad" splits those two. The cleared p05 and
  // p06 no longer have entries to update.
  EXPECT_EQ(after["disabledIds"], Json::array({"p02"}));
  EXPECT_EQ(flagged(), (Ids{"p02"}));

  EXPECT_TRUE(ok("extension_bisect_reset").is_null());
  EXPECT_TRUE(flagged().empty());
  // A reset returns to the state from before the first start, with zero counts and empty lists
  // rather than nulls.
  EXPECT_EQ(ok("extension_bisect_state").dump(),
            R"({"active":false,"round":0,"totalRounds":0,"allExtensionIds":[],"enabledIds":[],"disabledIds":[],)"
            R"("confirmedBad":[],"confirmedGood":[]})");
}

TEST_F(Bisect, AnswersWithoutABisect) {
  EXPECT_EQ(err("extension_bisect_start"), "no activated extensions to bisect");
  // Registered extensions that have not activated do not count as candidates.
  session(R"(["a","b"])");
  EXPECT_EQ(err("extension_bisect_start"), "no activated extensions to bisect");
  for (const char* answer : {"extension_bisect_good", "extension_bisect_bad"}) {
    const Json state = ok(answer);
    EXPECT_FALSE(state["active"]);
    EXPECT_EQ(state["round"], 0);
    EXPECT_EQ(state["allExtensionIds"], Json::array());
  }
  // An ended bisect keeps its lists; answers after the end change nothing.
  activate(2);
  ok("extension_bisect_start");
  const Json ended = ok("extension_bisect_good");
  // The bisect has already blamed p02. A further "bad" must return the same state and not move the
  // blame to p01.
  EXPECT_EQ(ok("extension_bisect_bad"), ended);
  EXPECT_EQ(ok("extension_bisect_state"), ended);
}

}  // namespace
}  // namespace orbin::testing
