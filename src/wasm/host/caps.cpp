// The caps of the tables an extension fills and the budget all extensions share: what is kept,
// what is refused, and the one log line per table that says so.
#include <fmt/format.h>

#include "core/log.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {

bool TextHistory::append(std::string text, std::size_t max_count, std::size_t max_bytes) {
  bytes_ += text.size();
  entries_.push_back(std::move(text));
  // What each entry takes counts, not its text alone: empty lines would otherwise be free, and
  // millions of them take the budget all extensions share.
  bool dropped = false;
  while (entries_.size() > max_count || (footprint() > max_bytes && entries_.size() > 1)) {
    bytes_ -= entries_.front().size();
    entries_.pop_front();
    dropped = true;
  }
  // One entry larger than the whole size is kept only up to it.
  if (footprint() > max_bytes) {
    std::size_t keep = max_bytes > sizeof(std::string) ? max_bytes - sizeof(std::string) : 0;
    bytes_ -= entries_.front().size() - keep;
    entries_.front().resize(keep);
    dropped = true;
  }
  return dropped;
}

void TextHistory::drop_oldest() {
  if (entries_.empty()) return;
  bytes_ -= entries_.front().size();
  entries_.pop_front();
}

namespace {

// What one entry of a string table holds, counting the table's own share of it.
std::size_t entry_bytes(const std::string& key, const std::string& value) {
  constexpr std::size_t kEntryOverhead = 64;
  return key.size() + value.size() + kEntryOverhead;
}

}  // namespace

WitResult<void> WasmHostState::store_text(std::map<std::string, std::string>& table, std::size_t& bytes,
                                          std::string key, std::string value, std::string_view name,
                                          std::size_t prefix) {
  auto found = table.find(key);
  std::size_t old = found == table.end() ? 0 : prefix + entry_bytes(key, found->second);
  std::size_t after = bytes - old + prefix + entry_bytes(key, value);
  if (after > settings_.caps.stored_bytes) {
    refused(name, settings_.caps.stored_bytes);
    return refusal(name);
  }
  if (!reshare_or_refuse(bytes, after, name)) return shared_refusal(name);
  bytes = after;
  if (found != table.end())
    found->second = std::move(value);
  else
    table.emplace(std::move(key), std::move(value));
  return {};
}

void WasmHostState::erase_text(std::map<std::string, std::string>& table, std::size_t& bytes, const std::string& key) {
  auto found = table.find(key);
  if (found == table.end()) return;
  std::size_t held = entry_bytes(key, found->second);
  unshare(held);
  bytes -= held;
  table.erase(found);
}

WasmHostState::~WasmHostState() { settings_.budget->give_back(shared_bytes_); }

bool WasmHostState::reshare(std::size_t held, std::size_t needed) {
  if (needed > held) {
    if (!settings_.budget->take(needed - held)) return false;
    shared_bytes_ += needed - held;
  } else {
    settings_.budget->give_back(held - needed);
    shared_bytes_ -= held - needed;
  }
  return true;
}

bool WasmHostState::reshare_or_refuse(std::size_t held, std::size_t needed, std::string_view name) {
  if (reshare(held, needed)) return true;
  if (shared_refused_tables_.emplace(name).second)
    log::warn(log::kExtensionWasm,
              "[wasm-ext] {}: {} reached the limit of all extensions' host state ({} bytes); more are refused",
              extension_id, name, settings_.budget->limit());
  return false;
}

void WasmHostState::keep_in_history(TextHistory& history, std::string text, std::size_t max_count,
                                    std::string_view name) {
  std::size_t held = history.footprint();
  bool dropped = history.append(std::move(text), max_count, settings_.caps.history_bytes);
  // What the shared budget has no room for comes out of the history's own oldest entries, the
  // new one last; an empty history needs nothing, so the loop ends.
  while (!reshare(held, history.footprint())) {
    history.drop_oldest();
    dropped = true;
  }
  if (dropped) dropped_oldest(name);
}

tl::unexpected<std::string> WasmHostState::refusal(std::string_view name) {
  return tl::unexpected(fmt::format("{} reached the limit of this extension", name));
}

tl::unexpected<std::string> WasmHostState::shared_refusal(std::string_view name) {
  return tl::unexpected(fmt::format("{} reached the limit of all extensions", name));
}

void WasmHostState::refused(std::string_view name, std::size_t cap) {
  if (!capped_tables_.emplace(name).second) return;
  log::warn(log::kExtensionWasm, "[wasm-ext] {}: {} reached the limit of {}; more are refused", extension_id, name,
            cap);
}

void WasmHostState::dropped_oldest(std::string_view name) {
  if (!capped_tables_.emplace(name).second) return;
  log::warn(log::kExtensionWasm, "[wasm-ext] {}: {} reached the limit; the oldest are dropped", extension_id, name);
}

}  // namespace orbin::wasm
