/*
 * Turns the text git prints into records, and records into JSON. The parsers work by position:
 * they cut an output into lines, read fixed columns, words or groups of lines, and copy what they
 * keep into the records' own strings. No parser reports an error, so input that does not fit is
 * skipped or leaves fields empty or absent. The log has two paths: log_json writes JSON text
 * straight from the lines, while parse_log_graph builds entries that to_json converts later.
 * Nothing is shared between calls, so they can come in any order.
 */
#include "git/records.hpp"

#include <algorithm>
#include <charconv>

#include "core/json_writer.hpp"
#include "text/lines.hpp"

namespace orbin::git {

void to_json(Json& out, const GitChange& change) {
  out = Json{{"path", change.path}, {"status", change.status}, {"staged", change.staged}};
}

void to_json(Json& out, const GitStatus& status) { out = Json{{"branch", status.branch}, {"changes", status.changes}}; }

void to_json(Json& out, const GitBranch& branch) {
  out = Json{{"name", branch.name}, {"current", branch.current}, {"remote", branch.remote}};
}

void to_json(Json& out, const GitRemote& remote) {
  out = Json{{"name", remote.name}, {"url", remote.url}, {"type", remote.type}};
}

void to_json(Json& out, const GitLogEntry& entry) {
  out = Json{{"hash", entry.hash}, {"message", entry.message}, {"author", entry.author}, {"date", entry.date}};
  if (entry.parent_hashes) out["parent_hashes"] = *entry.parent_hashes;
  if (entry.email) out["email"] = *entry.email;
  if (entry.files_changed) out["files_changed"] = *entry.files_changed;
  if (entry.insertions) out["insertions"] = *entry.insertions;
  if (entry.deletions) out["deletions"] = *entry.deletions;
}

namespace {

// A fixed ASCII set, independent of the locale: bytes of a multi-byte UTF-8 character never match,
// so trimming and splitting cannot cut one apart.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The fields are views into the given text and last only as long as it does. Runs of blanks count
// as one separator, so " 3  files " gives "3" and "files".
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    // Trailing blanks bring both positions to the end of the text; without this test they would
    // add an empty field.
    if (pos > start) fields.push_back(text.substr(start, pos - start));
  }
  return fields;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> read_u32(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars stops quietly at the first non-digit, so the end is compared too: "12a" is refused,
  // as is 4294967296, which overflows.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Reads a line such as "3 files changed, 10 insertions(+)": each part between commas starts with
// its count, and a word in it picks the field. Here files_changed becomes 3 and insertions 10,
// while deletions stays absent rather than 0.
void read_short_stat(std::string_view line, GitLogEntry& entry) {
  std::size_t pos = 0;
  while (pos <= line.size()) {
    std::size_t comma = line.find(',', pos);
    std::string_view part =
        trim(line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    auto words = split_white_space(part);
    std::optional<std::uint32_t> value = words.empty() ? std::nullopt : read_u32(words.front());
    if (contains(part, "file")) {
      entry.files_changed = value;
    } else if (contains(part, "insertion")) {
      entry.insertions = value;
    } else if (contains(part, "deletion")) {
      entry.deletions = value;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string porcelain_status_kind(char index, char work_tree) {
  // "MD" is judged by its index letter and gives "modified"; " D" has a blank there, so the work
  // tree's letter gives "deleted".
  char letter = index == '?' || index == ' ' ? work_tree : index;
  switch (letter) {
    case 'M':
      return "modified";
    case 'A':
      return "added";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    case 'C':
      return "copied";
    case '?':
      return "untracked";
    case '!':
      return "ignored";
    default:
      // A letter without a word of its own is passed on as it is: "UU" gives "U".
      return std::string(1, letter);
  }
}

GitStatus parse_status(std::string_view output) {
  auto lines = split_lines(output);
  GitStatus status;
  std::string_view first = lines.empty() ? std::string_view("## HEAD (no branch)") : lines.front();
  while (first.starts_with("## ")) first.remove_prefix(3);
  // "main...origin/main [ahead 1]" is cut to "main". Without an upstream there is no "...", find
  // gives npos and substr keeps the whole text.
  status.branch = std::string(first.substr(0, first.find("...")));
  // Starts at 1 because the first line is taken as the branch header, whatever it holds.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Porcelain lines are "XY path"; anything shorter has no letters to read.
    if (line.size() < 3) continue;
    char x = line[0], y = line[1];
    status.changes.push_back({std::string(trim(line.substr(3))), porcelain_status_kind(x, y), x != ' ' && x != '?'});
  }
  return status;
}

std::vector<GitBranch> parse_branches(std::string_view output) {
  std::vector<GitBranch> branches;
  for (std::string_view line : split_lines(output)) {
    // Only the line of a symbolic ref holds " -> ": a ref name can hold "->" but no blank.
    if (line.empty() || contains(line, " -> ")) continue;
    GitBranch branch;
    branch.current = line.front() == '*';
    // "+" marks a branch checked out in another worktree.
    while (!line.empty() && (line.front() == '*' || line.front() == '+')) line.remove_prefix(1);
    std::string_view name = trim(line);
    // Read before the prefix is removed below: "remotes/origin/main" becomes the name
    // "origin/main" with remote set.
    branch.remote = name.starts_with("remotes/");
    while (name.starts_with("remotes/")) name.remove_prefix(8);
    branch.name = std::string(name);
    branches.push_back(std::move(branch));
  }
  return branches;
}

std::vector<GitRemote> parse_remotes(std::string_view output) {
  std::vector<GitRemote> remotes;
  for (std::string_view line : split_lines(output)) {
    // "name<TAB>url (type)": a name holds no blank, but a url may hold any, so the url is
    // everything between the first field and the last.
    line = trim(line);
    auto name_end = std::find_if(line.begin(), line.end(), is_space);
    // base() of the reverse iterator points just past the last blank, at the "(" of "(fetch)".
    auto type_start = std::find_if(line.rbegin(), line.rend(), is_space).base();
    // Must come before the url is cut: in a line without blanks type_start is the beginning and
    // name_end the end, which would make a reversed range.
    if (name_end == line.end()) continue;
    std::string_view url = trim(std::string_view(name_end, type_start));
    // With a single blank in the line, nothing lies between the first and last field, so there is
    // no url to record.
    if (url.empty()) continue;
    std::string_view type(type_start, line.end());
    while (!type.empty() && (type.front() == '(' || type.front() == ')')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == '(' || type.back() == ')')) type.remove_suffix(1);
    remotes.push_back({std::string(line.begin(), name_end), std::string(url), std::string(type)});
  }
  return remotes;
}

JsonText log_json(std::string_view output) {
  JsonText answer{"["};
  std::string& out = answer.text;
  // The keys and quotes add about 50 bytes to each entry's four lines.
  out.reserve(output.size() + output.size() / 2);
  std::string_view group[4];
  std::size_t filled = 0;
  for_each_line(output, [&](std::size_t, std::string_view line) {
    group[filled++] = line;
    if (filled < 4) return true;
    filled = 0;
    // A size of 1 means only the opening "[" is written, so the first entry gets no comma. A last
    // group of fewer than four lines is never written.
    out += out.size() == 1 ? "{\"hash\":" : ",{\"hash\":";
    append_json_string(out, group[0]);
    out += ",\"message\":";
    append_json_string(out, group[1]);
    out += ",\"author\":";
    append_json_string(out, group[2]);
    out += ",\"date\":";
    append_json_string(out, group[3]);
    out += '}';
    return true;
  });
  out += ']';
  return answer;
}

std::vector<GitLogEntry> parse_log_graph(std::string_view output) {
  auto lines = split_lines(output);
  std::vector<GitLogEntry> entries;
  std::size_t next = 0;
  // Past the last line this gives an empty string, so a record cut short ends with empty fields.
  auto take = [&]() -> std::string {
    if (next >= lines.size()) return {};
    return std::string(lines[next++]);
  };
  while (next < lines.size()) {
    GitLogEntry entry;
    entry.hash = take();
    if (entry.hash.empty()) break;
    // The calls must keep the order of the log format's fields. A root commit has no parents, but
    // its blank line is still taken here, which keeps the later fields in place.
    std::string parents = take();
    entry.message = take();
    entry.author = take();
    std::string email = take();
    entry.date = take();
    // A commit's statistics follow after blank lines; a merge or an empty commit has none.
    while (next < lines.size()) {
      std::string_view line = lines[next];
      if (line.empty()) {
        ++next;
        continue;
      }
      // A line is looked at before it is consumed: if it holds no statistics, it stays for the
      // next round as a hash. A hash cannot be mistaken for statistics, as "file" has letters that
      // are not hexadecimal.
      if (contains(line, "file") && contains(line, "changed")) {
        ++next;
        read_short_stat(line, entry);
      }
      break;
    }
    // Set even when there are no parents, so a root commit's JSON has an empty list instead of
    // lacking the key.
    entry.parent_hashes.emplace();
    for (auto hash : split_white_space(parents)) entry.parent_hashes->emplace_back(hash);
    if (!email.empty()) entry.email = std::move(email);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace orbin::git
