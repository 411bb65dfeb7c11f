#include "wasm/compile.hpp"

#include <fcntl.h>
#include <orbin_capi.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "codecs/digest.hpp"
#include "core/log.hpp"
#include "platform/dirs.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/process.hpp"

namespace orbin::wasm {

namespace {

constexpr std::string_view kCompiler = "orbin-wasm-compiler";

// The compiler's statuses besides 0 (standard output holds the serialized component).
constexpr int kDoesNotCompile = 1;  // standard output holds wasmtime's message
constexpr int kOutOfMemory = 3;

// What the cache keeps besides the components of loaded extensions: a few large ones.
constexpr std::uint64_t kCacheBytes = 256 * kMiB;
constexpr std::size_t kCacheEntries = 64;

std::string memory_refusal(std::uint64_t budget) {
  return fmt::format("compiling needs more than the {} MiB it may take", budget / kMiB);
}

// The SHA-256 of the file's bytes, read a piece at a time; none when it cannot be read.
std::optional<std::string> content_key(const std::string& path) {
  auto fd = platform::open_file(path, O_RDONLY | O_CLOEXEC | platform::kOpenWithoutBlocking);
  if (!fd || !platform::require_regular_file(fd->get())) return std::nullopt;
  Digest digest(Digest::Kind::Sha256);
  std::array<std::uint8_t, 64 * 1024> piece;  // on the stack: a waiting load holds no heap
  while (true) {
    auto read = platform::read_some(fd->get(), piece);
    if (!read) return std::nullopt;
    if (*read == 0) return digest.finish_hex();
    digest.update(std::span(piece).first(*read));
  }
}

// Why a component file cannot be read whole.
std::string read_refusal(const std::string& path) {
  if (auto status = platform::Folder::current().status(path, true); status && status->size > kMaxComponentBytes)
    return "the file is larger than 64 MiB";
  return fmt::format("failed to read input file: {}", path);
}

}  // namespace

CompileLimits CompileLimits::standard(const MemoryLimits& memory) {
  return {memory.compile_bytes, kCompileTimeBound, component_compiler_beside_executable()};
}

std::optional<std::string> component_compiler_beside_executable() {
  std::string program = (dirs::executable_dir() / kCompiler).string();
  const platform::Folder& here = platform::Folder::current();
  auto status = here.status(program, true);
  if (status && S_ISREG(status->mode) && here.check_access(program, X_OK) == 0) return program;
  static std::once_flag warned;
  std::call_once(warned, [&] {
    log::warn(log::kExtensionWasm, "[wasm] {} not found beside the executable: components are compiled in the editor",
              kCompiler);
  });
  return std::nullopt;
}

ComponentCompiler::ComponentCompiler(const wasm_engine_t* engine, CompileLimits limits)
    : engine_(engine), limits_(std::move(limits)) {
  if (!limits_.compiler) {
    lanes_.push_back({limits_.memory_bytes, limits_.time});
    return;
  }
  const std::uint64_t small = limits_.memory_bytes / 8;
  lanes_.push_back({limits_.memory_bytes - small, limits_.time});
  lanes_.push_back({small, std::min(limits_.time, kSmallCompileTimeBound), true});
}

ComponentCompiler::Turn::Turn(ComponentCompiler& compiler, std::optional<std::uint64_t>& arrival, bool small)
    : compiler_(compiler) {
  std::unique_lock lock(compiler_.turns_mutex_);
  if (!arrival) arrival = compiler_.arrivals_++;
  const std::uint64_t number = *arrival;
  compiler_.waiting_.emplace(number, small);
  std::optional<std::size_t> lane;
  compiler_.turn_came_.wait(lock, [&] { return (lane = compiler_.lane_for(number, small)).has_value(); });
  compiler_.waiting_.erase(number);
  lane_ = *lane;
  compiler_.lanes_[lane_].busy = true;
  // A lane left free may be the next one's.
  compiler_.turn_came_.notify_all();
}

ComponentCompiler::Turn::~Turn() {
  std::lock_guard lock(compiler_.turns_mutex_);
  compiler_.lanes_[lane_].busy = false;
  compiler_.turn_came_.notify_all();
}

std::optional<std::size_t> ComponentCompiler::lane_for(std::uint64_t number, bool small) const {
  // A small one takes its own lane first, leaving the other to a large one.
  for (std::size_t i = lanes_.size(); i-- > 0;) {
    const Lane& lane = lanes_[i];
    if (lane.busy || (lane.small_only && !small)) continue;
    auto first = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const auto& waiting) { return !lane.small_only || waiting.second; });
    if (first != waiting_.end() && first->first == number) return i;
  }
  return std::nullopt;
}

Result<ComponentHandle> ComponentCompiler::compile(const std::string& path) {
  auto status = platform::Folder::current().status(path, true);
  if (!status || status->size > kMaxComponentBytes) return fail(read_refusal(path));
  // What is kept answers at once, never behind a compile; what waits for a lane holds only its
  // path, and is read whole once the lane is its own.
  if (auto key = content_key(path))
    if (auto found = cached(*key)) return std::move(*found);
  std::optional<std::uint64_t> arrival;
  bool small = lanes_.size() > 1 && status->size <= kSmallComponentBytes;
  while (true) {
    Turn turn(*this, arrival, small);
    // A folder or an unreadable file is a read failure, never an exception.
    auto bytes = platform::read_file_bytes(path, kMaxComponentBytes);
    if (!bytes) return fail(read_refusal(path));
    std::string key = Digest::hex(Digest::Kind::Sha256, *bytes);
    // Kept meanwhile by a load of the same bytes that went first.
    if (auto found = cached(key)) return std::move(*found);
    Outcome outcome = compile_bytes(*bytes, turn.lane());
    // Past what a small one's lane gives, but perhaps not past the other's: it waits for that.
    if (outcome.over_budget && turn.lane().small_only) {
      small = false;
      continue;
    }
    ++compiles_;
    return keep(key, std::move(outcome));
  }
}

ComponentCompiler::Outcome ComponentCompiler::compile_bytes(std::span<const std::uint8_t> bytes,
                                                            const Lane& lane) const {
  // Bytes that do not read as a component skip the count; wasmtime then says what is wrong.
  std::uint64_t functions = 0;
  if (orbin_component_function_count(bytes.data(), bytes.size(), &functions) &&
      functions > lane.memory_bytes / kCompileBytesPerFunction)
    return {fmt::format("its {} functions need more than the {} MiB compiling may take", functions,
                        lane.memory_bytes / kMiB),
            0, true};
  return limits_.compiler ? compile_in_child(bytes, lane) : compile_in_process(bytes);
}

ComponentCompiler::Outcome ComponentCompiler::compile_in_process(std::span<const std::uint8_t> bytes) const {
  wasmtime_component_t* component = nullptr;
  if (auto* error = wasmtime_component_new(engine_, bytes.data(), bytes.size(), &component)) return {error_text(error)};
  // Not kept: the size of its compiled code is not known without serializing it.
  return {ComponentHandle(component), std::nullopt};
}

ComponentCompiler::Outcome ComponentCompiler::compile_in_child(std::span<const std::uint8_t> bytes,
                                                               const Lane& lane) const {
  platform::SpawnSpec spec;
  spec.program = *limits_.compiler;
  spec.args = {std::to_string(lane.memory_bytes)};
  spec.stdin_mode = platform::Stdio::Pipe;
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Pipe;
  // A failure of the compiler itself says nothing of the component: it is not kept.
  auto spawned = platform::spawn(spec);
  if (!spawned)
    return {fmt::format("the compiler {} could not start: {}", spec.program, spawned.error()), std::nullopt};
  std::string_view input(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Input left open would keep the compiler reading until its deadline: an empty file has
  // nothing to write, so its end comes at once.
  if (input.empty()) spawned->stdin_pipe.reset();
  // The compiler starts nothing of its own, so its pipes end with it.
  auto captured = platform::capture(*spawned, {.timeout = lane.time, .drain_after_exit = std::nullopt}, input);
  if (!captured) return {fmt::format("the compiler could not be waited for: {}", captured.error()), std::nullopt};
  // Kept like any refusal: a component that passes the deadline on a busy machine is one that
  // asks for a good part of it, and compiling it again each time it is loaded would hold a
  // lane that long every time.
  if (captured->timed_out)
    return {fmt::format("compiling takes longer than the {} s it may take",
                        std::chrono::duration<double>(lane.time).count()),
            0, true};
  const platform::ExitStatus& status = *captured->status;
  if (status.code == 0 && !captured->out_read_failed) {
    wasmtime_component_t* component = nullptr;
    if (auto* error = wasmtime_component_deserialize(
            engine_, reinterpret_cast<const std::uint8_t*>(captured->out.data()), captured->out.size(), &component))
      return {"the compiled component could not be read back: " + error_text(error), std::nullopt};
    return {ComponentHandle(component), captured->out.size()};
  }
  if (status.code == kDoesNotCompile) return {error_message_text(captured->out)};
  // Past its address-space limit the compiler's allocation fails, which aborts it.
  if (status.code == kOutOfMemory ||
      (status.signal == SIGABRT && captured->err.find("memory allocation of") != std::string::npos))
    return {memory_refusal(lane.memory_bytes), 0, true};
  return {fmt::format("the compiler ended with status {}", status.code), std::nullopt};
}

std::optional<Result<ComponentHandle>> ComponentCompiler::cached(const std::string& key) {
  std::lock_guard lock(cache_mutex_);
  auto found = cache_.find(key);
  if (found == cache_.end()) return std::nullopt;
  found->second.last_used = ++uses_;
  const auto& result = found->second.outcome.result;
  if (const auto* cause = std::get_if<std::string>(&result)) return Result<ComponentHandle>(fail(*cause));
  return Result<ComponentHandle>(ComponentHandle(wasmtime_component_clone(std::get<ComponentHandle>(result).get())));
}

Result<ComponentHandle> ComponentCompiler::keep(const std::string& key, Outcome outcome) {
  Result<ComponentHandle> answer = [&]() -> Result<ComponentHandle> {
    if (const auto* cause = std::get_if<std::string>(&outcome.result)) return fail(*cause);
    return ComponentHandle(wasmtime_component_clone(std::get<ComponentHandle>(outcome.result).get()));
  }();
  if (!outcome.cache_bytes || *outcome.cache_bytes > kCacheBytes) return answer;
  std::lock_guard lock(cache_mutex_);
  // Two loads of the same new bytes may have compiled them side by side.
  const std::uint64_t bytes = *outcome.cache_bytes;
  if (!cache_.emplace(key, Kept{std::move(outcome), ++uses_}).second) return answer;
  cache_bytes_ += bytes;
  // The least recently used go first.
  while (cache_bytes_ > kCacheBytes || cache_.size() > kCacheEntries) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    cache_bytes_ -= *oldest->second.outcome.cache_bytes;
    cache_.erase(oldest);
  }
  return answer;
}

}  // namespace orbin::wasm
