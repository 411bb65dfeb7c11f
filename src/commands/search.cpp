#include "commands/search.hpp"

#include "core/answer.hpp"
#include "core/json_read.hpp"
#include "core/json_writer.hpp"
#include "search/file_search.hpp"

namespace orbin {

namespace {

struct SearchFileOptions {
  std::optional<std::uint64_t> max_results;
  std::optional<bool> include_hidden;
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;

  static constexpr std::string_view record_name = "SearchFileOptions";
  static constexpr auto record_fields =
      std::make_tuple(json_read::field("max_results", &SearchFileOptions::max_results),
                      json_read::field("include_hidden", &SearchFileOptions::include_hidden),
                      json_read::field("include", &SearchFileOptions::include),
                      json_read::field("exclude", &SearchFileOptions::exclude));
};

struct SearchTextOptions {
  std::optional<std::uint64_t> max_results;
  std::optional<bool> case_sensitive;
  std::optional<bool> is_regex;
  std::optional<bool> include_hidden;
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;
  std::optional<std::uint64_t> max_file_size;

  static constexpr std::string_view record_name = "SearchTextOptions";
  static constexpr auto record_fields =
      std::make_tuple(json_read::field("max_results", &SearchTextOptions::max_results),
                      json_read::field("case_sensitive", &SearchTextOptions::case_sensitive),
                      json_read::field("is_regex", &SearchTextOptions::is_regex),
                      json_read::field("include_hidden", &SearchTextOptions::include_hidden),
                      json_read::field("include", &SearchTextOptions::include),
                      json_read::field("exclude", &SearchTextOptions::exclude),
                      json_read::field("max_file_size", &SearchTextOptions::max_file_size));
};

constexpr std::uint64_t kDefaultMaxResults = 500;
constexpr std::uint64_t kDefaultMaxFileSize = 5242880;

// Results can run to tens of thousands: they are written as text directly.
JsonText write_file_matches(const std::vector<FileMatch>& matches) {
  std::string out = "[";
  for (const auto& m : matches) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"path\":");
    append_json_string(out, m.path);
    out.append(",\"name\":");
    append_json_string(out, m.name);
    out.append(",\"score\":");
    out.append(std::to_string(m.score));
    out.push_back('}');
  }
  out.push_back(']');
  return {std::move(out)};
}

JsonText write_text_matches(const std::vector<TextMatch>& matches) {
  std::string out = "[";
  for (const auto& m : matches) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"path\":");
    append_json_string(out, m.path);
    out.append(",\"line_number\":");
    out.append(std::to_string(m.line_number));
    out.append(",\"line_content\":");
    append_json_string(out, m.line_content);
    out.append(",\"column\":");
    out.append(std::to_string(m.column));
    out.append(",\"match_length\":");
    out.append(std::to_string(m.match_length));
    out.push_back('}');
  }
  out.push_back(']');
  return {std::move(out)};
}

SearchScope scope_of(const std::optional<bool>& include_hidden, const std::optional<std::vector<std::string>>& include,
                     const std::optional<std::vector<std::string>>& exclude) {
  return {include_hidden.value_or(false), include, exclude};
}

Result<JsonText> search_files(const std::string& root, const std::string& pattern,
                              const std::optional<SearchFileOptions>& options) {
  SearchFileOptions o = options.value_or(SearchFileOptions{});
  return write_file_matches(find_files(root, pattern, scope_of(o.include_hidden, o.include, o.exclude),
                                       o.max_results.value_or(kDefaultMaxResults)));
}

Result<JsonText> search_text(const std::string& root, const std::string& query,
                             const std::optional<SearchTextOptions>& options) {
  SearchTextOptions o = options.value_or(SearchTextOptions{});
  auto searcher = TextSearcher::create(query, o.is_regex.value_or(false), o.case_sensitive.value_or(false));
  if (!searcher) return fail("Invalid search pattern: " + searcher.error());
  return write_text_matches(find_text(root, *searcher, scope_of(o.include_hidden, o.include, o.exclude),
                                      o.max_results.value_or(kDefaultMaxResults),
                                      o.max_file_size.value_or(kDefaultMaxFileSize)));
}

}  // namespace

void register_search_commands(CommandRegistry& registry) {
  registry.plain("search_files", &search_files, arg<std::string>("root"), arg<std::string>("pattern"),
                 arg<std::optional<SearchFileOptions>>("options"));
  registry.plain("search_text", &search_text, arg<std::string>("root"), arg<std::string>("query"),
                 arg<std::optional<SearchTextOptions>>("options"));
}

}  // namespace orbin
