/*
 * Turns the watch commands' arguments into calls on one managed watch store. watch_start reads an
 * options record, fills in defaults and hands the resulting settings to the store along with the
 * application handle. The later commands name a session by its id, and watch_list takes no id.
 */
#include "commands/watch.hpp"

#include "core/json_read.hpp"
#include "sessions/watch.hpp"

namespace orbin {

namespace {

// The options as the caller sends them. The optional members record that a value was absent, and
// watch_start decides what absence means.
struct WatchOptions {
  bool recursive = false;
  std::optional<std::uint64_t> debounce_ms;
  std::optional<std::vector<std::string>> file_extensions;
  std::optional<std::vector<std::string>> ignore_patterns;
  std::optional<bool> emit_content;

  static constexpr std::string_view record_name = "WatchOptions";
  // Ties each JSON key to its member; a new option needs an entry here as well as a member, and a
  // line in watch_start that copies it.
  static constexpr auto record_fields =
      std::make_tuple(json_read::field("recursive", &WatchOptions::recursive),
                      json_read::field("debounce_ms", &WatchOptions::debounce_ms),
                      json_read::field("file_extensions", &WatchOptions::file_extensions),
                      json_read::field("ignore_patterns", &WatchOptions::ignore_patterns),
                      json_read::field("emit_content", &WatchOptions::emit_content));
};

}  // namespace

void register_watch_commands(CommandRegistry& registry) {
  using Store = sessions::WatchStore;
  registry.manage<Store>();
  registry.command(
      "watch_start",
      [](std::vector<std::string> paths, WatchOptions options, Store& store, AppHandle& app) -> Result<std::uint32_t> {
        // Absent options become a debounce of 100 ms, no ignore patterns and no content.
        // file_extensions stays optional, so the store can still tell a missing list from an empty
        // one.
        sessions::WatchSettings settings;
        settings.recursive = options.recursive;
        settings.debounce_ms = options.debounce_ms.value_or(100);
        settings.file_extensions = std::move(options.file_extensions);
        settings.ignore_patterns = options.ignore_patterns.value_or(std::vector<std::string>{});
        settings.emit_content = options.emit_content.value_or(false);
        return store.start(app, paths, settings);
      },
      arg<std::vector<std::string>>("paths"), arg<WatchOptions>("options"), state<Store>(), app());
  // A failure passes on the store's error unchanged, and success answers with an empty Unit.
  registry.command(
      "watch_stop",
      [](std::uint32_t id, Store& store) -> Result<Unit> {
        if (auto r = store.stop(id); !r) return fail(r.error());
        return Unit{};
      },
      arg<std::uint32_t>("id"), state<Store>());
  registry.command(
      "watch_update_patterns",
      [](std::uint32_t id, std::vector<std::string> patterns, Store& store) -> Result<Unit> {
        if (auto r = store.update_patterns(id, patterns); !r) return fail(r.error());
        return Unit{};
      },
      arg<std::uint32_t>("id"), arg<std::vector<std::string>>("patterns"), state<Store>());
  registry.command(
      "watch_list", [](Store& store) -> Result<std::vector<std::uint32_t>> { return store.list(); }, state<Store>());
  registry.command(
      "watch_is_active", [](std::uint32_t id, Store& store) -> Result<bool> { return store.is_active(id); },
      arg<std::uint32_t>("id"), state<Store>());
}

}  // namespace orbin
