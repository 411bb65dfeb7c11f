/*
 * Binds the `term_*` command names to one managed buffered terminal store. Apart from term_spawn
 * and term_list, each command picks its session by the `handle` number it takes. Store methods are
 * bound directly where their parameters fit the command, and small lambdas adapt the rest.
 */
#include "commands/term.hpp"

#include "terminal/buffered_store.hpp"

namespace orbin {

void register_term_commands(CommandRegistry& registry) {
  using Store = terminal::BufferedTerminalStore;
  registry.manage<Store>();
  // The bindings after the lambda follow its parameters in order, so the two lists must change
  // together. The braced list fills the spawn argument by position, and omitted options go through
  // as empty optionals: no default is chosen here.
  registry.command(
      "term_spawn",
      [](AppHandle& app, Store& store, std::optional<std::string> shell, std::optional<std::string> cwd,
         std::optional<std::map<std::string, std::string>> env, std::optional<std::uint16_t> cols,
         std::optional<std::uint16_t> rows) {
        return store.spawn(app.events(), {std::move(shell), std::move(cwd), std::move(env), cols, rows});
      },
      app(), state<Store>(), arg<std::optional<std::string>>("shell"), arg<std::optional<std::string>>("cwd"),
      arg<std::optional<std::map<std::string, std::string>>>("env"), arg<std::optional<std::uint16_t>>("cols"),
      arg<std::optional<std::uint16_t>>("rows"));
  // For a member function the state binding comes first and supplies the object the method runs
  // on.
  registry.command("term_write", &Store::write, state<Store>(), arg<std::uint32_t>("handle"), arg<std::string>("data"));
  registry.command("term_resize", &Store::resize, state<Store>(), arg<std::uint32_t>("handle"),
                   arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows"));
  registry.command(
      "term_read",
      [](Store& store, std::uint32_t handle, std::optional<std::uint64_t> max_lines) {
        // A call without maxLines asks for 100 lines; an explicit 0 is passed on as 0.
        return store.read(handle, max_lines.value_or(100));
      },
      state<Store>(), arg<std::uint32_t>("handle"), arg<std::optional<std::uint64_t>>("maxLines"));
  registry.command("term_kill", &Store::kill, state<Store>(), arg<std::uint32_t>("handle"));
  registry.command("term_info", &Store::info, state<Store>(), arg<std::uint32_t>("handle"));
  registry.command(
      "term_list", [](Store& store) -> Result<std::vector<std::uint32_t>> { return store.list(); }, state<Store>());
  registry.command("term_is_alive", &Store::is_alive, state<Store>(), arg<std::uint32_t>("handle"));
  registry.command("term_clear_buffer", &Store::clear_buffer, state<Store>(), arg<std::uint32_t>("handle"));
  registry.command("term_signal", &Store::signal, state<Store>(), arg<std::uint32_t>("handle"),
                   arg<std::int32_t>("signal"));
  registry.command("term_set_cwd", &Store::set_cwd, state<Store>(), arg<std::uint32_t>("handle"),
                   arg<std::string>("cwd"));
}

}  // namespace orbin
