/*
 * Formats log lines and passes them to one process-wide sink. The level helpers forward to line,
 * which tests has_sink, formats and hands the finished text to write.
 */
#pragma once
// Diagnostic logging facade with module targets. No sink is installed by the program, so
// lines are discarded; formatting is skipped entirely while no sink is set.
#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace orbin::log {

// Declared from most to least severe. No level is filtered on the way, so a sink that wants fewer
// lines must choose by itself.
enum class Level { Error, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level, std::string_view target, std::string_view line)>;

// An empty `sink` removes the current one. A write already under way on another thread may still
// call the old sink after this returns.
void set_sink(Sink sink);
bool has_sink();
void write(Level level, std::string_view target, std::string_view line);

// Module targets.
inline constexpr std::string_view kExtensionWasm = "orbin_lib::commands::extension_wasm";
inline constexpr std::string_view kExtHost = "orbin_lib::commands::ext_host";
inline constexpr std::string_view kExtensionPlatform = "orbin_lib::commands::extension_platform";
inline constexpr std::string_view kExtensions = "orbin_lib::commands::extensions";
inline constexpr std::string_view kWatch = "orbin_lib::commands::watch";

template <class... A>
void line(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  // Saves the formatting only: the caller has already evaluated the arguments. If the sink is
  // removed after this test, write finds none and drops the line.
  if (!has_sink()) return;
  write(level, target, fmt::format(format, std::forward<A>(args)...));
}

template <class... A>
void warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  line(Level::Warn, target, format, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  line(Level::Info, target, format, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  line(Level::Error, target, format, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  line(Level::Debug, target, format, std::forward<A>(args)...);
}

}  // namespace orbin::log
