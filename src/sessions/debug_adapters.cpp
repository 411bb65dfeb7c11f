#include "sessions/debug_adapters.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "sessions/child_output.hpp"

namespace orbin::sessions {
namespace {

// A roomier stdin pipe lets a burst of messages go out without waiting for the adapter.
constexpr int kInputPipeBytes = 1 << 20;

// Sends each piece of a stream as `event`, counted against the adapter's budget.
std::function<void(std::string)> forward_as(std::string_view event, SourceEvents events, std::uint32_t id) {
  return [event, events, id](std::string text) {
    std::size_t bytes = text.size();
    events.emit(event, Json{{"adapter_id", id}, {"data", std::move(text)}}, bytes);
  };
}

Error not_found(std::uint32_t id) { return fail(fmt::format("Debug adapter {} not found", id)); }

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

  auto input = std::make_shared<Input>();
  input->fd = std::move(spawned->stdin_pipe);
  // Both streams share the adapter's budget: an adapter that outwrites the page is held back.
  SourceEvents events(app.events());
  std::uint32_t id = adapters_.add(Adapter{spawned->child, std::move(input), events});
  auto self = shared_from_this();
  auto started =
      start_output_readers(std::move(spawned->stdout_pipe), std::move(spawned->stderr_pipe),
                           ChildOutput{.on_stdout = forward_as("debug-output", events, id),
                                       .on_stdout_end = [self, events, id] { self->report_exit(events, id); },
                                       .on_stderr = forward_as("debug-error", events, id)});
  if (!started) {
    // The adapter cannot run without its readers; the thread failure is what is reported.
    (void)kill(id);
    return fail(started.error());
  }
  return id;
}

void DebugAdapterStore::report_exit(const SourceEvents& events, std::uint32_t id) {
  Json exit_code = nullptr;
  // One look without waiting: an adapter that closes its output and ends a moment later is
  // reported without a code.
  if (auto adapter = adapters_.find(id))
    if (auto status = adapter->child->try_status(); status && *status) exit_code = (*status)->code;
  events.emit("debug-exit", Json{{"adapter_id", id}, {"exit_code", exit_code}});
}

Result<void> DebugAdapterStore::send(std::uint32_t id, std::string_view data) {
  auto adapter = adapters_.find(id);
  if (!adapter) return not_found(id);
  auto input = std::move(adapter->input);
  if (data.empty()) return {};
  std::lock_guard lock(input->mutex);
  auto unpaced = adapter->events.unpaced_while_writing();
  if (auto written = platform::write_all(input->fd.get(), data); !written)
    return fail(fmt::format("Failed to write to debug adapter {}: {}", id, written.error()));
  return {};
}

Result<void> DebugAdapterStore::kill(std::uint32_t id) {
  auto ended = adapters_.remove(id, [id](Adapter& adapter) -> Result<void> {
    // The input closes here, or when a send still writing to it lets go.
    adapter.input.reset();
    if (auto done = end_child(*adapter.child); !done)
      return fail(fmt::format("Failed to kill debug adapter {}: {}", id, done.error()));
    return {};
  });
  if (!ended) return not_found(id);
  return *ended;
}

std::vector<std::uint32_t> DebugAdapterStore::list() { return adapters_.ids(); }

}  // namespace orbin::sessions
