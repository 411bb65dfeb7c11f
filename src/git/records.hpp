#pragma once
// The records git output is turned into, and the parsers that build them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.hpp"
#include "core/json.hpp"

namespace orbin::git {

struct GitChange {
  std::string path;
  std::string status;
  bool staged = false;
};

struct GitStatus {
  std::string branch;
  std::vector<GitChange> changes;
};

struct GitBranch {
  std::string name;
  bool current = false;
  bool remote = false;
};

struct GitRemote {
  std::string name;
  std::string url;
  std::string type;
};

// The optional keys are left out of the JSON object when absent.
struct GitLogEntry {
  std::string hash;
  std::string message;
  std::string author;
  std::string date;
  std::optional<std::vector<std::string>> parent_hashes;
  std::optional<std::string> email;
  std::optional<std::uint32_t> files_changed;
  std::optional<std::uint32_t> insertions;
  std::optional<std::uint32_t> deletions;
};

void to_json(Json& out, const GitChange& change);
void to_json(Json& out, const GitStatus& status);
void to_json(Json& out, const GitBranch& branch);
void to_json(Json& out, const GitRemote& remote);
void to_json(Json& out, const GitLogEntry& entry);

// Trims ASCII white space, which is all git frames its output with.
std::string_view trim(std::string_view text);

// `status --porcelain=v1 -b`
GitStatus parse_status(std::string_view output);
// The change kind of a porcelain letter pair: the work-tree letter decides when the index
// letter is "?" or blank, the index letter otherwise.
std::string porcelain_status_kind(char index, char work_tree);
// `branch -a`
std::vector<GitBranch> parse_branches(std::string_view output);
// `remote -v`
std::vector<GitRemote> parse_remotes(std::string_view output);
// `log --format=%H%n%s%n%an%n%aI`: the entries without their optional keys, written as JSON
// text while the lines are read (a long history is tens of thousands of entries).
JsonText log_json(std::string_view output);
// `log --format=%H%n%P%n%s%n%an%n%ae%n%aI --shortstat`
std::vector<GitLogEntry> parse_log_graph(std::string_view output);

}  // namespace orbin::git
