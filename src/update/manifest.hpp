#pragma once
// The release manifest the update endpoint answers:
//   {"version", "notes", "pub_date", "platforms": {"<target>": {"url", "signature"}}}
// "version" (a semantic version, a leading "v" allowed) and the target's entry are required;
// "notes" and "pub_date" may be missing or null.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "text/semver.hpp"
#include "text/url.hpp"

namespace orbin::update {

// This build's entry in the manifest's "platforms".
inline constexpr std::string_view kTarget = "linux-x86_64";

struct Release {
  SemVer version;
  std::string version_text;  // as the manifest gives it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Url url;                // the artifact, always https
  std::string signature;  // the minisign signature file, or its base64 text
};

Result<Release> read_manifest(std::string_view json, std::string_view target = kTarget);

// The name the release step gives a release's archive, "orbin-{version}-{target}.tar.gz": the
// name minisign's default trusted comment carries, which binds the signature to the version.
std::string release_file_name(const SemVer& version, std::string_view target = kTarget);

}  // namespace orbin::update
