#pragma once
// Running debug-adapter processes, each under an id of its own (core/id_table.hpp): messages go
// to their stdin, their stdout and stderr come back as "debug-output" and "debug-error" events.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/events.hpp"
#include "core/id_table.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "sessions/spawn_options.hpp"

namespace orbin::sessions {

struct DebugAdapterRequest {
  std::string executable;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  EnvArgument env;
};

// Shared with the adapters' stdout readers, which look their adapter up once their stream ends.
class DebugAdapterStore : public std::enable_shared_from_this<DebugAdapterStore> {
 public:
  DebugAdapterStore() = default;

  Result<std::uint32_t> spawn(AppHandle& app, const DebugAdapterRequest& request);
  Result<void> send(std::uint32_t id, std::string_view data);
  // Closes the adapter's input, ends its whole process tree and forgets it.
  Result<void> kill(std::uint32_t id);
  std::vector<std::uint32_t> list();

 private:
  // The writing end of an adapter's stdin. Writes are serialised per adapter and made
  // without the table lock, so one stalled adapter holds up no other command.
  struct Input {
    std::mutex mutex;
    platform::UniqueFd fd;
  };
  struct Adapter {
    std::shared_ptr<platform::Child> child;
    std::shared_ptr<Input> input;  // present for as long as the entry
    SourceEvents events;           // shared with the adapter's readers
  };

  // Sent once the adapter's stdout has ended.
  void report_exit(const SourceEvents& events, std::uint32_t id);

  IdTable<Adapter> adapters_;
};

}  // namespace orbin::sessions
