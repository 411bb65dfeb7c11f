/*
 * Turns a step's name into a step and runs it under a lock that is tried, not waited for. A
 * download leaves its verified archive in staged_, a later install takes it out again, and a
 * successful install records its version in installed_, which the following steps compare against.
 * Install on its own therefore needs an earlier Download on the same session.
 */
#include "update/session.hpp"

#include <fmt/format.h>

#include <exception>

#include "update/installer.hpp"

namespace orbin::update {

std::optional<UpdateStep> update_step_named(std::string_view name) {
  if (name == "check") return UpdateStep::Check;
  if (name == "download") return UpdateStep::Download;
  if (name == "install") return UpdateStep::Install;
  if (name == "download_and_install") return UpdateStep::DownloadAndInstall;
  return std::nullopt;
}

Result<StepAnswer> UpdateSession::run(UpdateStep step, UpdaterSettings settings, const ProgressSink& progress) {
  // Held until the step returns, so one step at a time touches staged_ and installed_. progress is
  // called under it and must not call run on this session.
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock) return fail("an update is already in progress");
  try {
    return run_locked(step, settings, progress);
  } catch (const std::exception& e) {
    return fail(fmt::format("the update failed: {}", e.what()));
  }
}

Result<StepAnswer> UpdateSession::run_locked(UpdateStep step, UpdaterSettings& settings, const ProgressSink& progress) {
  // With 0.1.0 running and 0.2.0 installed since, the comparison is made against 0.2.0, so the
  // same release is not offered twice.
  if (installed_ && compare_semver(*installed_, settings.current_version) > 0) settings.current_version = *installed_;
  if (step != UpdateStep::Check) {
    if (auto folder = check_install_folder(settings.install_dir); !folder) return fail(folder.error());
  }
  if (step == UpdateStep::Install) return install_staged(settings);
  auto release = fetch_release(settings);
  if (!release) return fail(release.error());
  if (step == UpdateStep::Check) {
    if (!is_newer(*release, settings)) return StepAnswer{std::nullopt, settings.current_version};
    return StepAnswer{std::move(*release), settings.current_version};
  }
  // Refuses a release that is not newer, so no is_newer test is needed here. On failure staged_
  // still holds the earlier download.
  auto staged = download_update(settings, *release, progress);
  if (!staged) return fail(staged.error());
  // Destroys the StagedUpdate held before, and its folder with it.
  staged_ = std::move(*staged);
  if (step == UpdateStep::DownloadAndInstall) return install_staged(settings);
  return StepAnswer{staged_->release(), settings.current_version};
}

Result<StepAnswer> UpdateSession::install_staged(const UpdaterSettings& settings) {
  // A failed install drops the download too: the next attempt starts from a fresh one.
  auto staged = std::move(staged_);
  if (!staged) return fail("no update has been downloaded");
  if (auto installed = install_update(settings, *staged); !installed) return fail(installed.error());
  installed_ = staged->release().version;
  return StepAnswer{staged->release(), settings.current_version};
}

}  // namespace orbin::update
