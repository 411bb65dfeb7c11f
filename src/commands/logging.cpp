/*
 * Binds the logging commands to one LoggerStore, which the registry holds and hands to each
 * handler. The commands other than log_create_logger name their logger by loggerId.
 */
#include "commands/logging.hpp"

#include "sessions/loggers.hpp"

namespace orbin {

void register_logging_commands(CommandRegistry& r) {
  using Store = sessions::LoggerStore;
  r.manage<Store>();
  auto logger_id = arg<std::string>("loggerId");
  // The two flags are taken unnamed and not passed on; their parameters keep the level in its
  // place in the argument list.
  r.command(
      "log_create_logger",
      [](Store& store, std::string name, std::string filepath, bool, bool, std::uint32_t level) -> Result<std::string> {
        return store.create(name, filepath, level);
      },
      state<Store>(), arg<std::string>("name"), arg<std::string>("filepath"), arg<bool>("rotating"),
      arg<bool>("donotUseFormatters"), arg<std::uint32_t>("level"));
  r.command("log_write", &Store::write, state<Store>(), logger_id, arg<std::uint32_t>("level"),
            arg<std::string>("message"));
  r.command("log_set_level", &Store::set_level, state<Store>(), logger_id, arg<std::uint32_t>("level"));
  r.command("log_flush", &Store::flush, state<Store>(), logger_id);
  // Answers success once drop returns.
  r.command(
      "log_drop",
      [](Store& store, std::string id) -> Result<void> {
        store.drop(id);
        return {};
      },
      state<Store>(), logger_id);
}

}  // namespace orbin
