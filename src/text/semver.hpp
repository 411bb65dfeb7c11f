#pragma once
// Semantic versions: "MAJOR.MINOR.PATCH[-pre][+build]", ordered as releases are: numbers
// first, a pre-release below its release, build metadata ignored.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbin {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;  // without their "-" and "+"; empty when absent
};

// Empty on malformed text: a part missing or with a leading zero, an empty or ill-formed
// pre-release or build identifier.
std::optional<SemVer> parse_semver(std::string_view text);

// Release order: pre-release identifiers compare one by one, numeric ones as numbers and
// below alphanumeric ones, and a shorter list below a longer one it begins.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

std::string to_string(const SemVer& version);

}  // namespace orbin
