/*
 * Sends JSON messages to a child server and, for requests, reads its output until the matching
 * answer arrives. Each request takes the next number from a per-process counter, writes the
 * message, then discards every body that does not carry that number. The TypeScript side ends a
 * message with a newline and the language-server side wraps it with frame(), but both read through
 * next_body(). Neither class locks, so calls on one process must not overlap: one would consume
 * the other's answer.
 */
#include "wasm/host/bridge/servers.hpp"

#include "core/answer.hpp"
#include "core/log.hpp"

namespace orbin::wasm::bridge {
namespace {

// A body that is not JSON reads as null, which answers nothing.
Json parse_body(std::string_view body) { return parse_json(body).value_or(Json()); }

// The number is compared as 64 bits, so a request_seq of 4294967297 is not cut down to match seq
// 1. A negative, fractional or text value never matches.
bool answers_seq(std::string_view body, std::uint32_t seq) {
  Json message = parse_body(body);
  if (!message.is_object()) return false;
  auto type = message.find("type");
  auto request_seq = message.find("request_seq");
  return type != message.end() && *type == "response" && request_seq != message.end() &&
         request_seq->is_number_unsigned() && request_seq->get<std::uint64_t>() == seq;
}

bool answers_id(std::string_view body, std::uint64_t id) {
  Json message = parse_body(body);
  if (!message.is_object() || message.contains("method")) return false;
  auto found = message.find("id");
  return found != message.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id;
}

}  // namespace

// ---- TypeScript server ----------------------------------------------------------------------

Sent TsServerProcess::send(std::string_view command, const Json& arguments, Deadline deadline) {
  // Advances even when the write then fails, so a late answer to an abandoned request cannot match
  // a newer one. An open followed by a request uses 1 and 2.
  ++seq_;
  Json message;
  message["seq"] = seq_;
  message["type"] = "request";
  message["command"] = command;
  message["arguments"] = arguments;
  return child_->connection().send(json_text(message) + "\n", deadline);
}

bool TsServerProcess::open(std::string_view path, std::string_view content, std::string_view script_kind,
                           Deadline deadline) {
  Json arguments;
  arguments["file"] = path;
  arguments["fileContent"] = content;
  arguments["scriptKindName"] = script_kind;
  Sent sent = send("open", arguments, deadline);
  log::debug(log::kExtensionWasm, "[tsserver] sent notification {} seq={}", "open", seq_);
  // A Tail result counts as success here, whereas request() needs Whole before it waits for an
  // answer.
  return sent != Sent::Nothing;
}

Result<std::string> TsServerProcess::request(std::string_view command, const Json& arguments, Deadline deadline) {
  auto no_response = [&] { return fail(fmt::format("tsserver: no response for {}", command)); };
  Sent sent = send(command, arguments, deadline);
  if (sent == Sent::Tail) log::warn(log::kExtensionWasm, "[tsserver] TIMEOUT {} seq={}", command, seq_);
  if (sent != Sent::Whole) return no_response();
  // Every read gets the same deadline, so skipped messages do not extend the wait.
  while (true) {
    auto body = child_->connection().next_body(deadline);
    if (!body) {
      const ReadFailure& why = body.error();
      if (why.stop == ReadStop::TooLarge) {
        log::warn(log::kExtensionWasm, "[tsserver] message too large for {} seq={}", command, seq_);
        return fail("tsserver: message too large");
      }
      // Timeout is tested before in_body, so a deadline that passes inside a body is logged as a
      // timeout, not as a failed read.
      if (why.stop == ReadStop::Timeout)
        log::warn(log::kExtensionWasm, "[tsserver] TIMEOUT {} seq={}", command, seq_);
      else if (why.in_body)
        log::warn(log::kExtensionWasm, "[tsserver] failed to read {} byte body", why.length);
      else if (why.stop == ReadStop::End)
        log::warn(log::kExtensionWasm, "[tsserver] EOF reading headers for {}", command);
      else
        log::warn(log::kExtensionWasm, "[tsserver] header read error: {}", why.error);
      return no_response();
    }
    if (answers_seq(*body, seq_)) return std::move(*body);
    log::debug(log::kExtensionWasm, "[tsserver] skip (not seq {})", seq_);
  }
}

// ---- language server ------------------------------------------------------------------------

LspServerProcess::~LspServerProcess() {
  // Ended before the log line so that it reports a finished step. This can block for the child's
  // two reap waits, 2000 ms each.
  child_.reset();
  log::info(log::kExtensionWasm, "[lsp:{}] killed", name_);
}

// Every failure comes back as nullopt; only a timeout or an oversized message also leaves a log
// line.
std::optional<std::string> LspServerProcess::request(std::string_view method, const Json& params, Deadline deadline) {
  ++id_;
  Json message;
  message["jsonrpc"] = "2.0";
  message["id"] = id_;
  message["method"] = method;
  message["params"] = params;
  Sent sent = child_->connection().send(frame(json_text(message)), deadline);
  if (sent == Sent::Tail) log::warn(log::kExtensionWasm, "[lsp:{}] timeout {} id={}", name_, method, id_);
  if (sent != Sent::Whole) return std::nullopt;
  while (true) {
    auto body = child_->connection().next_body(deadline);
    if (!body) {
      if (body.error().stop == ReadStop::Timeout)
        log::warn(log::kExtensionWasm, "[lsp:{}] timeout {} id={}", name_, method, id_);
      if (body.error().stop == ReadStop::TooLarge)
        log::warn(log::kExtensionWasm, "[lsp:{}] message too large for {} id={}", name_, method, id_);
      return std::nullopt;
    }
    if (answers_id(*body, id_)) return std::move(*body);
  }
}

// Carries no id and leaves id_ alone, so notifications do not use up request numbers.
bool LspServerProcess::notify(std::string_view method, const Json& params, Deadline deadline) {
  Json message;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = params;
  return child_->connection().send(frame(json_text(message)), deadline) != Sent::Nothing;
}

}  // namespace orbin::wasm::bridge
