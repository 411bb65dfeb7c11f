#pragma once
// The self-update's four steps as the shell's add-on offers them, over the one state of the
// process: one step at a time, the verified download waiting for its install, and the release
// installed since the program started (the running program keeps its own version until it is
// started again, yet that release is no longer an update).
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "text/semver.hpp"
#include "update/updater.hpp"

namespace orbin::update {

enum class UpdateStep { Check, Download, Install, DownloadAndInstall };

// The step of an add-on command name ("check", "download", "install", "download_and_install").
std::optional<UpdateStep> update_step_named(std::string_view name);

struct StepAnswer {
  // Check: the newer release, or none; the other steps: the release downloaded or installed.
  std::optional<Release> release;
  // The version the step compared against: the running one, or the one installed since.
  SemVer current_version;
};

class UpdateSession {
 public:
  // Runs one step; refused with "an update is already in progress" while another runs. The
  // steps that download or install refuse before fetching anything when the install folder
  // may not be replaced. The step is over when this returns, so a caller that goes on at once
  // never finds it still in progress.
  Result<StepAnswer> run(UpdateStep step, UpdaterSettings settings, const ProgressSink& progress);

 private:
  Result<StepAnswer> run_locked(UpdateStep step, UpdaterSettings& settings, const ProgressSink& progress);
  Result<StepAnswer> install_staged(const UpdaterSettings& settings);

  std::mutex busy_;
  std::unique_ptr<StagedUpdate> staged_;
  std::optional<SemVer> installed_;
};

}  // namespace orbin::update
