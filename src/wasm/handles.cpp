#include "wasm/handles.hpp"

#include <fmt/format.h>

#include <vector>

namespace orbin::wasm {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Drops a trailing backtrace section ("wasm backtrace:" / "Stack backtrace:") from one message.
std::string_view without_backtrace(std::string_view s) {
  for (std::string_view marker : {"Stack backtrace:", "wasm backtrace:"}) {
    if (auto at = s.find(marker); at != std::string_view::npos) s = s.substr(0, at);
  }
  s = trim(s);
  // "error while executing at wasm backtrace:" leaves a dangling "error while executing at".
  constexpr std::string_view kDangling = " at";
  if (s.ends_with(kDangling)) s.remove_suffix(kDangling.size());
  return s;
}

}  // namespace

std::string error_text(wasmtime_error_t* error) {
  ErrorHandle owned(error);
  Name message;
  wasmtime_error_message(error, message.get());
  return error_message_text(message.view());
}

std::string error_message_text(std::string_view text) {
  // The text is the error's debug form: "outer\n\nCaused by:\n    0: first\n    1: second" (or one
  // unnumbered cause), possibly followed by "\n\nStack backtrace:".
  constexpr std::string_view kCausedBy = "\n\nCaused by:\n";
  auto at = text.find(kCausedBy);
  std::string joined(without_backtrace(text.substr(0, at)));
  if (at == std::string_view::npos) return joined;
  std::string_view causes = text.substr(at + kCausedBy.size());
  if (auto stack = causes.find("\n\nStack backtrace:"); stack != std::string_view::npos)
    causes = causes.substr(0, stack);
  // A cause starts on a line "    N: text" (or "    text" for a single cause); its own
  // continuation lines are indented deeper.
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < causes.size()) {
    auto end = causes.find('\n', pos);
    std::string_view line = causes.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? causes.size() : end + 1;
    std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    std::string_view body = line.substr(indent);
    std::size_t digits = body.find_first_not_of("0123456789");
    if (digits > 0 && digits != std::string_view::npos && body.substr(digits).starts_with(": ")) {
      parts.emplace_back(body.substr(digits + 2));
    } else if (parts.empty() || indent <= 4) {
      parts.emplace_back(body);
    } else {
      parts.back().append("\n").append(body);
    }
  }
  for (const auto& cause : parts) {
    std::string_view part = without_backtrace(cause);
    if (part.empty()) continue;
    if (!joined.empty()) joined += ": ";
    joined += part;
  }
  return joined;
}

Result<void> check(wasmtime_error_t* error, std::string_view context) {
  if (!error) return {};
  return fail(fmt::format("{}: {}", context, error_text(error)));
}

}  // namespace orbin::wasm
