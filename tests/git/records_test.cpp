/*
 * Feeds the parsers of git's text output with cut-off records, doubled prefixes and broken lines,
 * and compares the results, mostly as JSON, to pin down what is dropped and what is kept.
 */
#include "git/records.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace orbin::git {
namespace {

TEST(GitParsers, LinesThatGitNeverWritesAreSkipped) {
  // The lone M is too short and is dropped, while "A  " is just long enough and yields an empty
  // path.
  auto status = parse_status("## main...origin/main [ahead 1]\r\nM\n\nA  \n?? x y\n");
  EXPECT_EQ(Json(status), Json::parse(R"({"branch":"main","changes":[
      {"path":"","status":"added","staged":true},{"path":"x y","status":"untracked","staged":false}]})"));
  EXPECT_EQ(parse_status("").branch, "HEAD (no branch)");
  EXPECT_EQ(parse_status("## ## HEAD (no branch)\n").branch, "HEAD (no branch)");
  EXPECT_EQ(parse_status("## main\n T t\n").changes.front().status, "T");

  // A record takes four lines, so h2 with two is dropped.
  EXPECT_EQ(Json::parse(log_json("h1\ns1\na1\nd1\nh2\ns2\n").text),
            Json::parse(R"([{"hash":"h1","message":"s1","author":"a1","date":"d1"}])"));
  EXPECT_EQ(Json::parse(log_json("h1\n\na1\nd1\n").text)[0]["message"], "");
  EXPECT_EQ(log_json("").text, "[]");

  // "+7" reads as 7, but "x" is no number, so the result has no deletions key at all.
  auto graph =
      parse_log_graph("h1\np1 p2\nsubject\nname\n\ndate\n\n 2 files changed, +7 insertions(+), x deletions(-)\n");
  ASSERT_EQ(graph.size(), 1u);
  EXPECT_EQ(Json(graph.front()), Json::parse(R"({"hash":"h1","message":"subject","author":"name","date":"date",
      "parent_hashes":["p1","p2"],"files_changed":2,"insertions":7})"));
  EXPECT_EQ(parse_log_graph("h1\n").front().parent_hashes->size(), 0u);
  EXPECT_EQ(parse_log_graph("\nh1\n").size(), 0u);

  EXPECT_EQ(parse_remotes("origin /r (fetch)\nbroken line\n").size(), 1u);
  EXPECT_EQ(Json(parse_branches("** main\n  remotes/remotes/x\n  remotes/origin/HEAD -> origin/main\n")),
            Json::parse(R"([{"name":"main","current":true,"remote":false},
                            {"name":"x","current":false,"remote":true}])"));
}

}  // namespace
}  // namespace orbin::git
