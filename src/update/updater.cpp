/*
 * Fetches the release manifest, streams the archive it offers into a new staging folder and hands
 * the verified file to the installer. Both requests go through fetch, which feeds a sink that
 * accepts only status 200: one gathers text in memory, the other writes to disk. The signature's
 * trusted comment is checked before the archive is requested, the archive itself once it is
 * complete and again at install. From its creation on, StagedUpdate owns the folder, so a later
 * failure cleans up simply by returning.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <vector>

#include "core/os_error.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "update/installer.hpp"
#include "update/messages.hpp"

namespace orbin::update {
namespace {

namespace fs = std::filesystem;

// Bytes gathered before a Progress report, so that small pieces do not each cause a call: pieces
// of 100000 bytes are first reported as 300000, after the third.
constexpr std::uint64_t kProgressStep = 262144;

// Starts from settings.client but overwrites https_only, so the caller's options cannot allow
// plain http. The size and time bounds differ between manifest and archive.
net::ClientOptions request_options(const UpdaterSettings& settings, std::uint64_t max_body,
                                   std::chrono::milliseconds total_timeout) {
  net::ClientOptions options = settings.client;
  options.https_only = true;
  options.max_body = max_body;
  options.total_timeout = total_timeout;
  return options;
}

Result<void> expect_ok_status(long status) {
  if (status != 200) return fail(fmt::format("the update server answered with status {}", status));
  return {};
}

// Sends the request; the failure reads as `what` failed and why.
Result<void> fetch(const Url& url, const net::ClientOptions& options, net::ResponseSink& sink, std::string_view what) {
  // Built anew for each request, because the limits belong to the client's options.
  auto client = net::build_http_client(options);
  if (!client) return fail(client.error());
  auto sent = client->send(url, net::HttpRequest{}, sink);
  if (sent) return {};
  const auto& failure = sent.error();
  switch (failure.stage) {
    case net::HttpFailure::Stage::Send:
    case net::HttpFailure::Stage::Read:
      return fail(fmt::format("{} failed: {}", what, failure.text));
    case net::HttpFailure::Stage::TooLarge:
      return fail(fmt::format("{} failed: the response is too large: {} bytes", what, failure.size));
    case net::HttpFailure::Stage::Stalled:
      return fail("the download stalled");
    case net::HttpFailure::Stage::Sink:
      break;
  }
  return fail(fmt::format("{} failed: {}", what, failure.text));
}

// Sets no bound on the text itself: the max_body that fetch_release passes is what limits it.
class ManifestText : public net::ResponseSink {
 public:
  Result<void> begin(long status, std::optional<std::uint64_t>) override { return expect_ok_status(status); }
  Result<void> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

// Writes the archive to the staging file and reports progress, a step at a time.
class ArchiveFile : public net::ResponseSink {
 public:
  ArchiveFile(int fd, const ProgressSink& progress) : fd_(fd), progress_(progress) {}

  Result<void> begin(long status, std::optional<std::uint64_t> length) override {
    if (auto ok = expect_ok_status(status); !ok) return ok;
    // Kept for finish to compare with what arrived; without a declared length that comparison is
    // skipped.
    declared_ = length;
    report({DownloadProgress::Kind::Started, length, 0});
    return {};
  }

  Result<void> write(std::string_view bytes) override {
    if (auto written = platform::write_all(fd_, bytes); !written) return step_failed(Step::Store, written.error());
    // Counted only after the write has succeeded, so bytes that failed to reach the file are not
    // reported.
    received_ += bytes.size();
    pending_ += bytes.size();
    if (pending_ >= kProgressStep) flush();
    return {};
  }

  // Must follow a successful fetch, as the last bytes may still be unreported: 600000 bytes in
  // pieces of 200000 give one report of 400000, and the other 200000 come from here. The length is
  // compared first, so a truncated download never reports Finished. Finished says the bytes have
  // arrived, not that their signature has verified.
  Result<void> finish() {
    if (declared_ && *declared_ != received_)
      return fail(fmt::format("the update download failed: {} of {} bytes arrived", received_, *declared_));
    flush();
    report({DownloadProgress::Kind::Finished, std::nullopt, 0});
    return {};
  }

 private:
  void flush() {
    // Nothing is pending when the last write has just reported, and a report of zero bytes would
    // tell the receiver nothing.
    if (pending_ == 0) return;
    report({DownloadProgress::Kind::Progress, std::nullopt, pending_});
    pending_ = 0;
  }
  void report(const DownloadProgress& event) {
    // An empty std::function throws when called; the test lets a caller pass no sink.
    if (progress_) progress_(event);
  }

  int fd_;
  // A reference, so the caller's sink must outlive this object.
  const ProgressSink& progress_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t received_ = 0;
  std::uint64_t pending_ = 0;
};

// A key text that does not parse fails as Step::Verify; Step::CheckSignature is for a signature
// that does not match the key.
Result<MinisignKey> configured_key(const UpdaterSettings& settings) {
  auto key = parse_public_key(settings.public_key);
  if (!key) return step_failed(Step::Verify, key.error());
  return key;
}

Result<void> verify_staged(int fd, const MinisignSignature& signature, const MinisignKey& key) {
  auto verified = verify_file(fd, signature, key, kMaxArtifactBytes);
  if (!verified) return step_failed(Step::CheckSignature, verified.error());
  return {};
}

// The trusted comment's fields: minisign's default is "timestamp:N<tab>file:NAME<tab>hashed".
std::vector<std::string_view> comment_fields(std::string_view comment) {
  // The fields are views into the comment and must not outlive its text.
  std::vector<std::string_view> fields;
  while (!comment.empty()) {
    auto end = comment.find_first_of(" \t");
    // A separator at position 0 would give an empty field, so runs of spaces or tabs add none.
    // With no separator left, substr takes the rest and the loop must end there: end + 1 would
    // wrap to 0 and remove nothing, forever.
    if (end != 0) fields.push_back(comment.substr(0, end));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return fields;
}

// An older signed archive must not pass for a newer release: the signed comment has to name
// the release's archive ("file:orbin-0.2.0-linux-x86_64.tar.gz") or its version ("0.2.0",
// "version:0.2.0").
Result<void> check_names_release(const MinisignSignature& signature, const Release& release) {
  // Both texts come from the parsed version, so the spelling of version_text plays no part in the
  // match.
  const std::string version = to_string(release.version);
  const std::string file = release_file_name(release.version);
  std::optional<std::string_view> named_file;
  for (auto field : comment_fields(signature.trusted_comment)) {
    if (field.starts_with("file:")) {
      // Remembered for the error message, which otherwise quotes the whole trusted comment.
      named_file = field.substr(5);
      if (*named_file == file) return {};
      continue;
    }
    // This prefix has to go before the single "v": the other way round "version:0.2.0" would
    // become "ersion:0.2.0". In this order "version:v0.2.0" becomes "v0.2.0", then "0.2.0".
    if (field.starts_with("version:")) field.remove_prefix(8);
    if (field.starts_with('v')) field.remove_prefix(1);
    if (field == version) return {};
  }
  return fail(fmt::format("the signature is for {}, not for release {}",
                          named_file ? std::string(*named_file) : signature.trusted_comment, release.version_text));
}

}  // namespace

Result<Release> fetch_release(const UpdaterSettings& settings) {
  auto endpoint = Url::parse(settings.endpoint);
  if (!endpoint || endpoint->scheme() != "https")
    return fail(fmt::format("the update endpoint is not an https address: {}", settings.endpoint));
  ManifestText manifest;
  auto options = request_options(settings, kMaxManifestBytes, std::chrono::seconds(30));
  if (auto fetched = fetch(*endpoint, options, manifest, "the update check"); !fetched) return fail(fetched.error());
  return read_manifest(manifest.text);
}

bool is_newer(const Release& release, const UpdaterSettings& settings) {
  // Strictly greater: 0.2.0 offered to an installed 0.2.0 is no update, nor is 0.1.9.
  return compare_semver(release.version, settings.current_version) > 0;
}

std::string not_newer_message(const Release& release, const UpdaterSettings& settings) {
  return fmt::format("the release {} is not newer than the installed version {}", release.version_text,
                     to_string(settings.current_version));
}

// file_ is built from the member folder_, since the parameter has been moved from by then. This
// relies on folder_ being declared before file_.
StagedUpdate::StagedUpdate(Release release, fs::path folder, MinisignSignature signature)
    : release_(std::move(release)),
      folder_(std::move(folder)),
      file_(folder_ / "update.tar.gz"),
      signature_(std::move(signature)) {}

StagedUpdate::~StagedUpdate() {
  // A staging folder that cannot be removed holds nothing anyone else can read or use.
  (void)platform::Folder::current().remove_all(folder_.native());
}

Result<std::unique_ptr<StagedUpdate>> download_update(const UpdaterSettings& settings, const Release& release,
                                                      const ProgressSink& progress) {
  if (!is_newer(release, settings)) return fail(not_newer_message(release, settings));
  auto key = configured_key(settings);
  if (!key) return fail(key.error());
  auto signature = parse_signature(release.signature);
  if (!signature) return step_failed(Step::Verify, signature.error());
  // Comes before check_names_release, which relies on the comment's text and so needs it proven to
  // be signed by the key.
  if (auto trusted = verify_trusted_comment(*signature, *key); !trusted)
    return step_failed(Step::CheckSignature, trusted.error());
  if (auto named = check_names_release(*signature, release); !named) return fail(named.error());

  // mkdtemp makes the folder readable by its owner only.
  auto folder = platform::make_unique_folder((settings.staging_root / "orbin-update-").native());
  if (!folder) return step_failed(Step::Store, os_error_text(folder.error()));
  // Created before the file is opened, so each return below removes the folder. The constructor is
  // private, which is why make_unique cannot be used.
  std::unique_ptr<StagedUpdate> staged(new StagedUpdate(release, *folder, *signature));
  // Opened for reading too, because verify_staged reads the archive back through this descriptor.
  // O_EXCL refuses a file that already exists.
  auto file = platform::open_file(staged->file(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!file) return step_failed(Step::Store, file.error());

  ArchiveFile archive(file->get(), progress);
  auto options = request_options(settings, kMaxArtifactBytes, std::chrono::minutes(30));
  // Set for the archive only; the manifest request keeps whatever settings.client holds.
  options.low_speed = settings.stall_limit;
  if (auto fetched = fetch(release.url, options, archive, "the update download"); !fetched)
    return fail(fetched.error());
  if (auto finished = archive.finish(); !finished) return fail(finished.error());
  if (auto verified = verify_staged(file->get(), *signature, *key); !verified) return fail(verified.error());
  return staged;
}

Result<void> install_update(const UpdaterSettings& settings, const StagedUpdate& staged) {
  auto key = configured_key(settings);
  if (!key) return fail(key.error());
  // The path may name another file by now. Checking and unpacking through one descriptor keeps
  // both on the same file.
  auto file = platform::open_file(staged.file(), O_RDONLY);
  if (!file) return fail(fmt::format("the downloaded update is gone: {}", file.error()));
  if (auto verified = verify_staged(file->get(), staged.signature_, *key); !verified) return fail(verified.error());
  // The installer has to start at the archive's first byte, wherever the check left the offset.
  if (::lseek(file->get(), 0, SEEK_SET) != 0) return fail(last_os_error());
  return replace_install_folder(file->get(), settings.install_dir, settings.executable_name);
}

}  // namespace orbin::update
