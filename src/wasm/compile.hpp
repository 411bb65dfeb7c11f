#pragma once
// Compiling component files without letting one exhaust the editor or hold up the others.
// Compilation takes memory and time with what a component asks for, not with its size: measured
// here, about 5.5 KiB and 90 us per function however small (900,000 tiny functions, a 10 MB
// file, took 5 GB and over a minute). So a component is compiled in a process of its own,
// orbin-wasm-compiler beside the executable, under a limit of its address space and a deadline,
// and comes back serialized; one whose functions alone would need more than its limit is
// refused before anything is compiled.
//
// The budget is shared by two lanes, so that two compiles at once never sum past it: one takes
// a compile of any size under seven eighths of the budget and the whole deadline, the other,
// beside it, a small component (a file of at most 1 MiB) under the eighth left and a deadline
// of its own. A small component that does not fit its lane tries again in the first, so a
// refusal always comes from there. Loads wait for their lane in the order they came, holding
// only their path: the file is read and hashed once the lane is theirs.
//
// Deserializing runs compiled code as it stands, so only bytes our own compiler process wrote
// into the pipe the editor holds are ever deserialized: nothing is read back from disk, and the
// compiler is only ever the program beside the executable, never one found on PATH.
// Compiled components stay in memory by the SHA-256 of their file's bytes, so loading an
// unchanged component again (a reload, a second bootstrap) compiles nothing; refusals, for
// memory and for time too, are kept the same way and answered at once until the file changes.
#include <wasmtime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "wasm/handles.hpp"
#include "wasm/store_limits.hpp"

namespace orbin::wasm {

// The largest component file compiled.
inline constexpr std::size_t kMaxComponentBytes = std::size_t{64} << 20;

// What compiling takes at the least for each function, below the measured 5.5 KiB.
inline constexpr std::uint64_t kCompileBytesPerFunction = 4096;

// The longest a compile may run; a large real extension compiles in a few seconds here.
inline constexpr std::chrono::milliseconds kCompileTimeBound{60'000};

// A component file this small is compiled beside a large one, within a shorter deadline: a
// 0.2 MB extension compiles in about 0.2 s here.
inline constexpr std::size_t kSmallComponentBytes = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds kSmallCompileTimeBound{10'000};

struct CompileLimits {
  std::uint64_t memory_bytes = 2048 * kMiB;  // what the compiles at once may take together
  std::chrono::milliseconds time = kCompileTimeBound;
  // The compiler program; none compiles inside the editor, bounded by the function count alone.
  std::optional<std::string> compiler;

  // The budget of `memory`, the standard time bound and the compiler beside the executable.
  static CompileLimits standard(const MemoryLimits& memory);
};

// orbin-wasm-compiler in the executable's folder, or none (with a warning, once).
std::optional<std::string> component_compiler_beside_executable();

class ComponentCompiler {
 public:
  ComponentCompiler(const wasm_engine_t* engine, CompileLimits limits);

  // Reads the component file and answers it compiled. The error is the cause that "failed to
  // load wasm component {}: {}" names: the file could not be read or is too large, wasmtime's
  // description of why the component does not compile, or the budget it would pass. Safe to
  // call from several threads; each waits for its lane in turn.
  Result<ComponentHandle> compile(const std::string& path);

  // How many files were compiled (or refused by the budget) rather than found kept.
  std::uint64_t compiles() const { return compiles_; }

 private:
  // What one compile may take. Without the compiler process there is one lane, bounded by the
  // function count alone.
  struct Lane {
    std::uint64_t memory_bytes;
    std::chrono::milliseconds time;
    bool small_only = false;
    bool busy = false;  // guarded by turns_mutex_
  };
  // A compiled component or the cause it was refused, with what keeping it costs the cache
  // (a component its serialized size, a refusal nothing); none: not kept. `over_budget`: refused
  // for the lane's memory or time, which a larger lane may have.
  struct Outcome {
    std::variant<ComponentHandle, std::string> result;
    std::optional<std::uint64_t> cache_bytes = 0;
    bool over_budget = false;
  };
  // A lane held for one load, from its turn on.
  class Turn {
   public:
    // Waits for a lane in the order of `arrival`, given it here at the first turn.
    Turn(ComponentCompiler& compiler, std::optional<std::uint64_t>& arrival, bool small);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    const Lane& lane() const { return compiler_.lanes_[lane_]; }

   private:
    ComponentCompiler& compiler_;
    std::size_t lane_;
  };
  // The lane the load `number` may take now, or none: the first free lane whose earliest
  // waiting load it is.
  std::optional<std::size_t> lane_for(std::uint64_t number, bool small) const;

  Outcome compile_bytes(std::span<const std::uint8_t> bytes, const Lane& lane) const;
  Outcome compile_in_process(std::span<const std::uint8_t> bytes) const;
  Outcome compile_in_child(std::span<const std::uint8_t> bytes, const Lane& lane) const;
  // The outcome kept under `key`, as an answer of its own.
  std::optional<Result<ComponentHandle>> cached(const std::string& key);
  Result<ComponentHandle> keep(const std::string& key, Outcome outcome);

  const wasm_engine_t* engine_;
  const CompileLimits limits_;
  std::vector<Lane> lanes_;
  std::mutex turns_mutex_;
  std::condition_variable turn_came_;
  // Guarded by turns_mutex_: the loads waiting for a lane, by arrival (small or not), and how
  // many came.
  std::map<std::uint64_t, bool> waiting_;
  std::uint64_t arrivals_ = 0;
  std::atomic<std::uint64_t> compiles_{0};
  std::mutex cache_mutex_;
  struct Kept {
    Outcome outcome;
    std::uint64_t last_used = 0;
  };
  std::map<std::string, Kept> cache_;  // by the hex SHA-256 of the file's bytes
  std::uint64_t cache_bytes_ = 0;
  std::uint64_t uses_ = 0;
};

}  // namespace orbin::wasm
