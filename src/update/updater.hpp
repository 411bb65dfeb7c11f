#pragma once
// The self-update: read the endpoint's release manifest, download a newer release's archive
// into a private staging folder and verify its minisign signature there, then install it over
// the install folder. Nothing downloaded is unpacked or installed before its signature
// verifies against the configured key, the signature's trusted comment must name the release
// the manifest offers (the manifest itself is not signed), and only https addresses are
// fetched.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/http_client.hpp"
#include "platform/dirs.hpp"
#include "text/semver.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace orbin::update {

inline constexpr std::uint64_t kMaxManifestBytes = 1048576;
inline constexpr std::uint64_t kMaxArtifactBytes = 536870912;

struct UpdaterSettings {
  std::string endpoint;    // the release manifest's https address
  std::string public_key;  // the base64 text of the minisign public-key file
  SemVer current_version;
  std::filesystem::path install_dir;  // holds the executable and resources/
  std::string executable_name;
  // Where the environment puts temporary files; a download reports one that is not there.
  std::filesystem::path staging_root = dirs::temp_dir();
  // A download slower than this has stalled and is ended.
  net::LowSpeedLimit stall_limit;
  // The request settings: tests trust their own certificate and reach loopback through these.
  net::ClientOptions client;
};

// The release the endpoint offers now, whatever its version.
Result<Release> fetch_release(const UpdaterSettings& settings);

bool is_newer(const Release& release, const UpdaterSettings& settings);

// The error for a release that is not newer than the running version.
std::string not_newer_message(const Release& release, const UpdaterSettings& settings);

struct DownloadProgress {
  enum class Kind { Started, Progress, Finished };
  Kind kind;
  std::optional<std::uint64_t> content_length;  // Started: the declared length, when known
  std::uint64_t chunk_length = 0;               // Progress: bytes since the last report
};
using ProgressSink = std::function<void(const DownloadProgress&)>;

// A downloaded archive whose signature has verified, in a staging folder of its own that is
// removed with this object.
class StagedUpdate {
 public:
  ~StagedUpdate();
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;

  const Release& release() const { return release_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  friend Result<std::unique_ptr<StagedUpdate>> download_update(const UpdaterSettings&, const Release&,
                                                               const ProgressSink&);
  StagedUpdate(Release release, std::filesystem::path folder, MinisignSignature signature);

  Release release_;
  std::filesystem::path folder_;
  std::filesystem::path file_;
  MinisignSignature signature_;
  friend Result<void> install_update(const UpdaterSettings&, const StagedUpdate&);
};

// Downloads a newer release's archive and verifies it; a release that is not newer than the
// running version, a signature made by another key or whose trusted comment names another
// release (both found before the download), a failed, truncated or stalled download and a
// signature that does not verify are refused, and nothing of them is kept. The install folder
// is not looked at here: `check_install_folder` is.
Result<std::unique_ptr<StagedUpdate>> download_update(const UpdaterSettings& settings, const Release& release,
                                                      const ProgressSink& progress);

// Verifies the staged archive again, from the descriptor it is then unpacked from, and
// replaces the install folder with it.
Result<void> install_update(const UpdaterSettings& settings, const StagedUpdate& staged);

}  // namespace orbin::update
