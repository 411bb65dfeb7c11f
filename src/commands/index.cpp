/*
 * Connects the index commands to one IndexStore, which the registry holds and passes to each
 * handler, so what index_build or index_update puts in is what index_search and index_stats see.
 * Options arrive as JSON and are read into the record structs below through their field tables.
 * The handlers then fill in defaults and call the store, and the to_json functions turn its
 * results back into JSON.
 */
#include "commands/index.hpp"

#include <charconv>
#include <cstdlib>

#include "core/json_read.hpp"
#include "platform/folder.hpp"

namespace orbin {

namespace {

// The strings in record_fields are the JSON keys. The optional members let the handler tell a
// value that was left out from one that was sent.
struct IndexOptions {
  std::vector<std::string> file_extensions;
  std::optional<std::uint64_t> max_file_size;
  std::optional<std::vector<std::string>> exclude_dirs;

  static constexpr std::string_view record_name = "IndexOptions";
  static constexpr auto record_fields =
      std::make_tuple(json_read::field("file_extensions", &IndexOptions::file_extensions),
                      json_read::field("max_file_size", &IndexOptions::max_file_size),
                      json_read::field("exclude_dirs", &IndexOptions::exclude_dirs));
};

struct FileChange {
  std::string path;
  std::string change_type;

  static constexpr std::string_view record_name = "FileChange";
  static constexpr auto record_fields = std::make_tuple(json_read::field("path", &FileChange::path),
                                                        json_read::field("change_type", &FileChange::change_type));
};

// Read from the caller and then copied field by field into an IndexQuery, so a new option needs a
// member, a field entry and a line in index_search.
struct SearchOptions {
  bool case_sensitive = false;
  std::optional<std::uint64_t> max_results;
  bool whole_word = false;
  bool regex = false;
  std::optional<std::string> file_pattern;

  static constexpr std::string_view record_name = "SearchOptions";
  static constexpr auto record_fields = std::make_tuple(
      json_read::field("case_sensitive", &SearchOptions::case_sensitive),
      json_read::field("max_results", &SearchOptions::max_results),
      json_read::field("whole_word", &SearchOptions::whole_word), json_read::field("regex", &SearchOptions::regex),
      json_read::field("file_pattern", &SearchOptions::file_pattern));
};

constexpr std::uint64_t kDefaultMaxFileSize = 1048576;
// index_update uses this limit of 1 MiB (1024 * 1024 bytes) even when index_build was given
// another max_file_size.
constexpr std::uint64_t kUpdateMaxFileSize = 1048576;

// Used only when index_build gets no options at all.
const std::vector<std::string> kDefaultExcludeDirs = {"node_modules", ".git",        "target", "dist",
                                                      "build",        "__pycache__", ".next"};

Json score_json(float score) {
  // The shortest text that reads back as this f32, so 0.9 is written 0.9.
  char text[32];
  // A plain widening to double would show 0.9f as 0.8999999761581421. to_chars writes no closing
  // NUL, so the string is built from its end pointer before strtod reads it.
  auto end = std::to_chars(text, text + sizeof text, score).ptr;
  return Json(std::strtod(std::string(text, end).c_str(), nullptr));
}

// Follows links, so a link whose target is gone counts as missing, as does a path whose status
// cannot be read.
bool exists(const std::string& path) { return platform::Folder::current().status(path, true).has_value(); }

}  // namespace

void to_json(Json& j, const IndexStats& s) {
  j = Json{{"total_files", s.total_files},
           {"total_words", s.total_words},
           {"memory_bytes", s.memory_bytes},
           {"root_path", s.root_path}};
}

void to_json(Json& j, const IndexSearchResult& r) {
  j = Json{{"path", r.path},
           {"line_number", r.line_number},
           {"column", r.column},
           {"line_content", r.line_content},
           {"score", score_json(r.score)}};
}

void register_index_commands(CommandRegistry& registry) {
  registry.manage<IndexStore>();
  registry.command(
      "index_build",
      [](std::string root, std::optional<IndexOptions> options, IndexStore& store) -> Result<IndexStats> {
        if (!options) return store.build(root, {}, kDefaultMaxFileSize, kDefaultExcludeDirs);
        // An options object without exclude_dirs means that no folder names are excluded; the
        // default list does not come back in.
        return store.build(root, options->file_extensions, options->max_file_size.value_or(kDefaultMaxFileSize),
                           options->exclude_dirs.value_or(std::vector<std::string>{}));
      },
      arg<std::string>("root"), arg<std::optional<IndexOptions>>("options"), state<IndexStore>());
  registry.command(
      "index_search",
      [](std::string query, std::optional<SearchOptions> options,
         IndexStore& store) -> Result<std::vector<IndexSearchResult>> {
        IndexQuery q;
        if (options) {
          q.case_sensitive = options->case_sensitive;
          // Without a limit from the caller, the query keeps the one IndexQuery starts with.
          q.max_results = options->max_results.value_or(q.max_results);
          q.whole_word = options->whole_word;
          q.regex = options->regex;
          q.file_pattern = options->file_pattern;
        }
        return store.search(query, q);
      },
      arg<std::string>("query"), arg<std::optional<SearchOptions>>("options"), state<IndexStore>());
  registry.command(
      "index_update",
      [](std::vector<FileChange> changes, IndexStore& store) -> Result<Unit> {
        // Changes are applied in order. The first file that fails to index ends the command with
        // an error, and the changes before it stay in the index. A change_type other than the
        // three named here is skipped.
        for (const auto& change : changes) {
          if (change.change_type == "created" || change.change_type == "modified") {
            // A file may be gone again by the time its change is handled; that is no error, and
            // the rest of the list goes on.
            if (!exists(change.path)) continue;
            if (auto r = store.index_file(change.path, kUpdateMaxFileSize); !r) return fail(r.error());
          } else if (change.change_type == "deleted") {
            store.remove_file(change.path);
          }
        }
        return Unit{};
      },
      arg<std::vector<FileChange>>("changes"), state<IndexStore>());
  registry.command(
      "index_stats", [](IndexStore& store) -> Result<IndexStats> { return store.stats(); }, state<IndexStore>());
  registry.command(
      "index_clear",
      [](IndexStore& store) -> Result<Unit> {
        store.clear();
        return Unit{};
      },
      state<IndexStore>());
}

}  // namespace orbin
