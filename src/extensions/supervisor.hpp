#pragma once
// The one supervised Node.js extension host: started with its arguments, environment and
// initialisation data, its port learnt from its first line of output, ended on request. A host
// that dies by itself is noticed, and counted, by the next start.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "extensions/init_data.hpp"
#include "extensions/manifest.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace orbin {

struct ExtensionHostSnapshot {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> uptime_secs;
  std::uint32_t restart_count = 0;
  std::uint32_t total_crashes = 0;
};

class ExtensionPlatformSupervisor {
 public:
  ExtensionPlatformSupervisor() = default;

  // The held host's port while its process runs; otherwise a new host's.
  Result<std::uint16_t> start(const AppHandle& app);
  // Ends the held host, if any, and waits for it.
  void stop();
  // Stop, then start; the lock is free in between.
  Result<std::uint16_t> restart(const AppHandle& app);
  ExtensionHostSnapshot snapshot();

 private:
  struct Host {
    std::shared_ptr<platform::Child> child;
    platform::UniqueFd stdin_pipe;  // held open, never written: the host ends when it closes
    std::string session_id;
    extensions::ExtensionHostInitData init_data;
    std::vector<extensions::ExtensionManifest> manifests;
    std::chrono::steady_clock::time_point started;
    std::uint32_t restart_count = 1;
    std::uint16_t port = 0;
  };

  Result<std::uint16_t> start_locked(const AppHandle& app);

  std::mutex mutex_;
  std::optional<Host> host_;
  std::uint32_t total_crashes_ = 0;
};

namespace extensions {

// The host's first line, trimmed and read as {"port": N} (other members ignored, a second
// "port" refused) or [N], N an unsigned integer of at most 65535; nothing may follow.
Result<std::uint16_t> parse_port_message(std::string_view line);

// The status answer, members in byte order.
Json platform_status(const AppHandle& app, ExtensionPlatformSupervisor& supervisor);

}  // namespace extensions
}  // namespace orbin
