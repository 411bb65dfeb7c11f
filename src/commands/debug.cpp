#include "commands/debug.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "platform/thread.hpp"

namespace orbin {
namespace {

constexpr std::size_t kStdoutRead = 8192;
constexpr std::size_t kStderrRead = 4096;
// A roomier stdin pipe lets a burst of messages go out without waiting for the adapter.
constexpr int kInputPipeBytes = 1 << 20;

}  // namespace

Result<std::uint32_t> DebugAdapterStore::spawn(AppHandle& app, const DebugAdapterRequest& request) {
  platform::SpawnSpec spec;
  spec.program = request.executable;
  if (request.args) spec.args = *request.args;
  spec.cwd = existing_folder(request.cwd);
  spec.env = env_entries(request.env);
  spec.stdin_mode = platform::Stdio::Pipe;
  spec.new_session = true;
  auto spawned = platform::spawn(spec);
  if (!spawned) return fail(fmt::format("Failed to spawn debug adapter '{}': {}", request.executable, spawned.error()));
  // Best effort: the system may cap pipe sizes lower.
  (void)fcntl(spawned->stdin_pipe.get(), F_SETPIPE_SZ, kInputPipeBytes);

  std::uint32_t id;
  {
    std::lock_guard lock(counter_mutex_);
    id = next_id_++;
  }
  auto input = std::make_shared<Input>();
  input->fd = std::move(spawned->stdin_pipe);
  {
    std::lock_guard lock(table_mutex_);
    adapters_.emplace(id, Adapter{spawned->child, std::move(input)});
  }

  auto self = shared_from_this();
  auto out_started = platform::start_detached(
      [self, &app, id, out = std::make_shared<platform::UniqueFd>(std::move(spawned->stdout_pipe))] {
        self->read_stdout(app, id, std::move(*out));
      });
  Result<void> err_started = out_started;
  if (out_started)
    err_started = platform::start_detached(
        [&app, id, err = std::make_shared<platform::UniqueFd>(std::move(spawned->stderr_pipe))] {
          platform::read_text_stream(err->get(), kStderrRead, [&](std::string text) {
            app.events().emit("debug-error", Json{{"adapter_id", id}, {"data", std::move(text)}});
          });
        });
  if (!err_started) {
    (void)kill(id);
    return fail(fmt::format("Failed to spawn reader thread: {}", err_started.error()));
  }
  return id;
}

void DebugAdapterStore::read_stdout(AppHandle& app, std::uint32_t id, platform::UniqueFd out) {
  platform::read_text_stream(out.get(), kStdoutRead, [&](std::string text) {
    app.events().emit("debug-output", Json{{"adapter_id", id}, {"data", std::move(text)}});
  });
  Json exit_code = nullptr;
  {
    std::lock_guard lock(table_mutex_);
    auto it = adapters_.find(id);
    // One look without waiting: an adapter that closes its output and ends a moment later
    // is reported without a code.
    if (it != adapters_.end())
      if (auto status = it->second.child->try_status(); status && *status) exit_code = (*status)->code;
  }
  app.events().emit("debug-exit", Json{{"adapter_id", id}, {"exit_code", exit_code}});
}

Result<void> DebugAdapterStore::send(std::uint32_t id, std::string_view data) {
  std::shared_ptr<Input> input;
  {
    std::lock_guard lock(table_mutex_);
    auto it = adapters_.find(id);
    if (it == adapters_.end()) return fail(fmt::format("Debug adapter {} not found", id));
    input = it->second.input;
  }
  if (data.empty()) return {};
  std::lock_guard lock(input->mutex);
  if (auto written = platform::write_all(input->fd.get(), data); !written)
    return fail(fmt::format("Failed to write to debug adapter {}: {}", id, written.error()));
  return {};
}

Result<void> DebugAdapterStore::kill(std::uint32_t id) {
  std::lock_guard lock(table_mutex_);
  auto it = adapters_.find(id);
  if (it == adapters_.end()) return fail(fmt::format("Debug adapter {} not found", id));
  Adapter adapter = std::move(it->second);
  adapters_.erase(it);
  // The input closes here, or when a send still writing to it lets go.
  adapter.input.reset();
  if (auto killed = adapter.child->kill(); !killed)
    return fail(fmt::format("Failed to kill debug adapter {}: {}", id, killed.error()));
  (void)adapter.child->wait();
  return {};
}

std::vector<std::uint32_t> DebugAdapterStore::list() {
  std::lock_guard lock(table_mutex_);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, adapter] : adapters_) ids.push_back(id);
  return ids;
}

void register_debug_commands(CommandRegistry& r) {
  r.plain(
      "debug_spawn_adapter",
      [](AppHandle& app, DebugAdapterStore& store, std::string executable, std::optional<std::vector<std::string>> args,
         std::optional<std::string> cwd, EnvArgument env) {
        return store.spawn(app, {std::move(executable), std::move(args), std::move(cwd), std::move(env)});
      },
      app(), state<DebugAdapterStore>(), arg<std::string>("executable"),
      arg<std::optional<std::vector<std::string>>>("args"), arg<std::optional<std::string>>("cwd"),
      arg<EnvArgument>("env"));
  r.plain(
      "debug_send", [](DebugAdapterStore& store, std::uint32_t id, std::string data) { return store.send(id, data); },
      state<DebugAdapterStore>(), arg<std::uint32_t>("adapterId"), arg<std::string>("data"));
  r.plain(
      "debug_kill", [](DebugAdapterStore& store, std::uint32_t id) { return store.kill(id); },
      state<DebugAdapterStore>(), arg<std::uint32_t>("adapterId"));
  r.plain(
      "debug_list_adapters",
      [](DebugAdapterStore& store) -> Result<std::vector<std::uint32_t>> { return store.list(); },
      state<DebugAdapterStore>());
}

}  // namespace orbin
