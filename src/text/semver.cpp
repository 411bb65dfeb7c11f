/*
 * Parses version text by cutting it from the right: build metadata first, then the pre-release,
 * then the three numbers. The pre-release and build are checked identifier by identifier but
 * stored as plain text. Comparison splits the pre-release again and relies on that check, because
 * numeric identifiers without leading zeros can be ordered by length and then by characters.
 */
#include "text/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace orbin {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// from_chars reports a value beyond 64 bits as an error, so an oversized number is refused instead
// of wrapping.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Gives at least one part, and empty ones are kept: "1..2" yields "1", "" and "2", which lets the
// callers refuse the gap.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// With `numbers_canonical` set, "01" is refused but "0" and "01a" pass.
bool identifiers_valid(std::string_view text, bool numbers_canonical) {
  for (auto id : split_dots(text)) {
    if (id.empty()) return false;
    bool alnum = std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!alnum) return false;
    if (numbers_canonical && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_number = is_digits(a), b_number = is_digits(b);
  if (a_number && b_number) {
    // Canonical numbers: the longer one is larger, equal lengths compare as text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The plus has to be cut first because a build may contain hyphens: in "1.0.0+a-b" the dash
  // belongs to the build.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers_valid(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones stay in the pre-release, as in "1.0.0-x-y".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers_valid(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split_dots(text);
  if (parts.size() != 3 || !parse_number(parts[0], v.major) || !parse_number(parts[1], v.minor) ||
      !parse_number(parts[2], v.patch))
    return std::nullopt;
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // false orders below true, so the side with an empty pre-release, the release itself, comes out
  // greater.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  auto left = split_dots(a.pre), right = split_dots(b.pre);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i)
    if (auto c = compare_identifier(left[i], right[i]); c != 0) return c;
  return left.size() <=> right.size();
}

std::string to_string(const SemVer& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre.empty()) text += "-" + version.pre;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

}  // namespace orbin
