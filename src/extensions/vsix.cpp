#include "extensions/vsix.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "codecs/zip/reader.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "extensions/folders.hpp"
#include "extensions/manifest.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/random.hpp"
#include "text/path_check.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin::extensions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifestEntry = "extension/package.json";
constexpr std::string_view kPrefix = "extension/";
// A manifest is small; a larger one is refused before it is read.
constexpr std::uint64_t kMaxManifestSize = std::uint64_t{64} << 20;
constexpr std::size_t kCopyChunk = 1 << 16;

struct VsixManifest {
  std::string id, display_name, version;
};

Result<VsixManifest> read_vsix_manifest(const zip::Reader& archive) {
  constexpr std::string_view kMissing = "VSIX missing extension/package.json";
  const auto unreadable = [](const std::string& cause) { return fail(fmt::format("read manifest: {}", cause)); };
  auto index = archive.find(kManifestEntry);
  if (!index) return fail(std::string(kMissing));
  auto entry = archive.open_entry(*index);
  if (!entry) return fail(std::string(kMissing));
  const std::uint64_t declared = archive.entries()[*index].uncompressed_size;
  if (declared > kMaxManifestSize)
    return unreadable(fmt::format("the manifest is larger than {} bytes", kMaxManifestSize));
  auto bytes = entry->read_all();
  if (!bytes) return unreadable(bytes.error());
  const std::string text(bytes->begin(), bytes->end());
  if (auto valid = utf8::require_valid(text); !valid) return unreadable(valid.error());
  auto doc = parse_strict_json(text);
  if (!doc) return fail(fmt::format("parse manifest: {}", doc.error()));
  const std::string publisher = string_member(*doc, "publisher").value_or("unknown");
  auto name = string_member(*doc, "name");
  if (!name) return fail("manifest missing 'name'");
  return VsixManifest{publisher + "." + *name, string_member(*doc, "displayName").value_or(*name),
                      string_member(*doc, "version").value_or("0.0.0")};
}

// The entry's path below "extension/", with "\" read as a separator, or nothing when the
// entry is not to be written: outside "extension/", empty, holding "..", absolute, naming a
// drive, or holding a NUL.
std::optional<std::string> relative_target(const std::string& name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string rest = name.substr(kPrefix.size());
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (rest.empty() || !stays_inside(rest, Dots::Anywhere) || rest.find('\0') != std::string::npos) return std::nullopt;
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) return std::nullopt;
  return rest;
}

// The mode a file is created with (the umask still applies). A file entry made on Unix keeps
// its execute bits, since an extension may bundle a program it starts (its language server,
// say), but never a set-id or sticky bit nor write access for group or other. An entry
// without a Unix mode, or one of another kind (a link, whose bits say nothing), gets 0666.
mode_t creation_mode(const zip::EntryInfo& info) {
  const std::optional<std::uint32_t> mode = info.unix_mode();
  if (!mode || *mode == 0) return 0666;
  const std::uint32_t kind = *mode & S_IFMT;
  if (kind != 0 && kind != S_IFREG) return 0666;
  return 0644 | (*mode & 0111);
}

// Writes the entry's data to `target`, a regular file never reached through a link; the
// first piece is read before the file is created, so a bad entry is reported as a read.
Result<void> write_entry(zip::EntryReader& entry, const fs::path& target, const std::string& shown, mode_t mode) {
  std::vector<std::uint8_t> buffer(kCopyChunk);
  const auto failed = [&](std::string_view step, const std::string& cause) {
    return fail(fmt::format("{} {}: {}", step, shown, cause));
  };
  auto n = entry.read(buffer);
  if (!n) return failed("read", n.error());
  auto fd = platform::open_file(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!fd) return failed("write", fd.error());
  while (*n != 0) {
    if (auto w = platform::write_all(fd->get(), std::string_view(reinterpret_cast<const char*>(buffer.data()), *n)); !w)
      return failed("write", w.error());
    n = entry.read(buffer);
    if (!n) return failed("read", n.error());
  }
  return {};
}

// Writes every entry under "extension/" into `folder`, in the order of the central directory.
Result<void> extract(const zip::Reader& archive, const fs::path& folder) {
  for (std::size_t i = 0; i < archive.entries().size(); ++i) {
    auto entry = archive.open_entry(i);
    if (!entry) return fail(fmt::format("entry: {}", entry.error()));
    const std::string& name = archive.entries()[i].name;
    auto relative = relative_target(name);
    if (!relative) continue;
    const std::string shown = name.substr(kPrefix.size());
    const fs::path target = folder / *relative;
    if (name.ends_with('/') || name.ends_with('\\')) {
      if (int error = platform::make_folders(target.native()))
        return fail(fmt::format("mkdir {}: {}", shown, os_error_text(error)));
      continue;
    }
    // A missing parent is created silently; the write reports any failure.
    (void)platform::make_folders(target.parent_path().native());
    if (auto r = write_entry(*entry, target, shown, creation_mode(archive.entries()[i])); !r) return r;
  }
  return {};
}

bool exists_no_follow(const fs::path& path) {
  return platform::Folder::current().status(path.native(), false).has_value();
}

Result<void> remove_tree(const fs::path& path, std::string_view wording) {
  if (int error = platform::Folder::current().remove_all(path.native()))
    return fail(fmt::format("{}: {}", wording, os_error_text(error)));
  return {};
}

// What is left of an unpacking that failed; it holds nothing anyone uses.
void discard(const fs::path& staging) { (void)platform::Folder::current().remove_all(staging.native()); }

}  // namespace

Result<std::string> validate_extension_id(const std::string& id) {
  std::string kept;
  for (std::size_t pos = 0; pos < id.size();) {
    const std::size_t start = pos;
    // Bytes that are not UTF-8 decode as U+FFFD, which is neither a letter nor a digit.
    const char32_t c = utf8::next_code_point(id, pos);
    if (c == '-' || c == '.' || c == '_' || unicode::is_alphanumeric(c)) kept.append(id, start, pos - start);
  }
  if (kept.empty() || kept == "." || !stays_inside(kept, Dots::Anywhere))
    return fail(fmt::format("invalid extension id: {}", id));
  return kept;
}

Result<InstalledExtension> install_extension(const ExtensionPlatformSettings& settings, const std::string& vsix_path) {
  if (!path_exists(vsix_path)) return fail(fmt::format("VSIX not found: {}", vsix_path));
  // Each step's failure: "open: {}", "bad vsix: {}" or "mkdir: {}".
  const auto failed = [](std::string_view step, const std::string& cause) {
    return fail(fmt::format("{}: {}", step, cause));
  };
  auto fd = platform::open_file(vsix_path, O_RDONLY);
  if (!fd) return failed("open", fd.error());
  auto status = platform::status_of(fd->get());
  if (!status) return failed("open", os_error_text(status.error()));
  if (status->is_folder()) return failed("open", os_error_text(EISDIR));
  auto source = platform::file_source(std::move(*fd));
  if (!source) return failed("bad vsix", source.error());
  auto archive = zip::Reader::open(std::move(*source));
  if (!archive) return failed("bad vsix", archive.error());
  auto manifest = read_vsix_manifest(*archive);
  if (!manifest) return fail(manifest.error());
  auto sanitized = validate_extension_id(manifest->id);
  if (!sanitized) return fail(sanitized.error());
  const fs::path target = user_extensions_dir(settings) / *sanitized;

  // Unpacked beside the extensions folder first, so that a bad archive leaves an earlier
  // installation in place and discovery never sees half an extension.
  const fs::path staging = orbin_data_dir(settings) / ".staging" / platform::uuid_v4();
  if (int error = platform::make_folders(staging.native())) return failed("mkdir", os_error_text(error));
  if (auto r = extract(*archive, staging); !r) {
    discard(staging);
    return fail(r.error());
  }
  if (exists_no_follow(target)) {
    if (auto r = remove_tree(target, "cleanup"); !r) {
      discard(staging);
      return fail(r.error());
    }
  }
  const auto& here = platform::Folder::current();
  if (int moved = here.rename(staging.native(), here, target.native(), true); moved == EXDEV) {
    // The extensions folder lies on another file system: unpack straight into place.
    discard(staging);
    if (int error = platform::make_folders(target.native())) return failed("mkdir", os_error_text(error));
    if (auto r = extract(*archive, target); !r) return fail(r.error());
  } else if (moved) {
    discard(staging);
    return failed("mkdir", os_error_text(moved));
  }
  log::info(log::kExtensions, "installed extension {} to {}", *sanitized, path_text(target));
  return InstalledExtension{*sanitized, manifest->display_name, manifest->version, path_text(target)};
}

Result<void> uninstall_extension(const ExtensionPlatformSettings& settings, const std::string& extension_id) {
  auto sanitized = validate_extension_id(extension_id);
  if (!sanitized) return fail(sanitized.error());
  const fs::path target = user_extensions_dir(settings) / *sanitized;
  if (!exists_no_follow(target)) return fail(fmt::format("not installed: {}", extension_id));
  if (auto r = remove_tree(target, "remove"); !r) return r;
  log::info(log::kExtensions, "uninstalled {}", extension_id);
  return {};
}

Result<std::vector<InstalledExtension>> list_installed_extensions(const ExtensionPlatformSettings& settings) {
  const fs::path folder = user_extensions_dir(settings);
  std::vector<InstalledExtension> out;
  if (!path_exists(folder)) return out;
  auto listing = platform::Folder::open(folder.native());
  if (!listing) return fail(fmt::format("readdir: {}", os_error_text(listing.error())));
  // What a listing cut short has handed on is answered.
  std::vector<std::string> names;
  (void)listing->list([&](std::string_view name, platform::EntryKind) { names.emplace_back(name); });
  for (const std::string& name : names) {
    auto manifest = read_package_manifest(settings, folder / name);
    if (!manifest) continue;
    out.push_back({manifest->id, manifest->display_name, manifest->version, manifest->path});
  }
  return out;
}

}  // namespace orbin::extensions
