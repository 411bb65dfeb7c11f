/*
 * Turns the JSON text of a release manifest into a Release for one target, and builds a release's
 * archive name. Parsing comes first, then the fields are taken in a fixed order, and the first bad
 * one ends the work with an error, so a caller never gets a half-filled Release. Keys that are not
 * asked for are ignored. The signature is only carried along as text here.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace orbin::update {
namespace {

// For a manifest of the wrong shape. A missing target entry or an address that is not https is
// reported without this prefix, since such a manifest can be well formed.
Error malformed(std::string_view cause) { return fail(fmt::format("the release manifest is malformed: {}", cause)); }

// The result has two layers: a missing key or a null succeeds with an empty optional, while a
// value of another type fails. Callers must test the outer layer before the inner one.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

// Tests whether the optional is filled, not the text in it, so "" counts as present.
Result<std::string> required_text(const Json& object, const char* key) {
  auto text = optional_text(object, key);
  if (!text) return fail(text.error());
  if (!*text) return fail(fmt::format("\"{}\" is missing", key));
  return std::move(**text);
}

Result<Release> read_release(const Json& manifest, std::string_view target) {
  if (!manifest.is_object()) return malformed("not a JSON object");
  Release release;
  auto version = required_text(manifest, "version");
  if (!version) return malformed(version.error());
  release.version_text = *version;
  std::string_view bare(*version);
  // Drops one "v" at most: "v1.2.3" is parsed as "1.2.3", while version_text keeps the "v".
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto parsed = parse_semver(bare);
  if (!parsed) return malformed(fmt::format("the version \"{}\" is not a semantic version", *version));
  release.version = *parsed;
  auto notes = optional_text(manifest, "notes");
  if (!notes) return malformed(notes.error());
  release.notes = *notes;
  auto date = optional_text(manifest, "pub_date");
  if (!date) return malformed(date.error());
  release.pub_date = *date;

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return malformed("\"platforms\" is not an object");
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end()) return fail(fmt::format("the release manifest has no entry for {}", target));
  if (!entry->is_object()) return malformed(fmt::format("the entry for {} is not an object", target));
  auto url_text = required_text(*entry, "url");
  if (!url_text) return malformed(url_text.error());
  auto url = Url::parse(*url_text);
  if (!url) return malformed(fmt::format("the address \"{}\" is not a URL", *url_text));
  if (url->scheme() != "https") return fail(fmt::format("the update's address is not https: {}", *url_text));
  release.url = std::move(*url);
  auto signature = required_text(*entry, "signature");
  if (!signature) return malformed(signature.error());
  release.signature = std::move(*signature);
  return release;
}

}  // namespace

Result<Release> read_manifest(std::string_view json, std::string_view target) {
  auto manifest = parse_json(json);
  if (!manifest) return malformed(manifest.error());
  return read_release(*manifest, target);
}

std::string release_file_name(const SemVer& version, std::string_view target) {
  return fmt::format("orbin-{}-{}.tar.gz", to_string(version), target);
}

}  // namespace orbin::update
