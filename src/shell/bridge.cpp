// The command bridge. Its native end is a script message handler registered in an isolated
// script world; the only script in that world is injected into the top frame of pages of the
// application's origin, holds the invocation key in its closure and relays the page's DOM
// events. So no frame and no foreign page can reach the handler, and every call names its
// window: one content manager per window.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/asset_serving.hpp"
#include "config/permissions.hpp"
#include "core/json_args.hpp"
#include "core/messages.hpp"
#include "shell/shell.hpp"

namespace orbin::shell {
namespace {

constexpr const char* kBridgeScript = R"JS((() => {
  const key = "@KEY@";
  const handler = window.webkit.messageHandlers.orbin;
  // `window` stands for whatever document the window shows now: an answer that arrives after the
  // page has gone (a reload, location.replace) is no answer to the page that came next, whose
  // calls count their ids from 1 again.
  const home = window.document;
  window.addEventListener("orbin:invoke", (ev) => {
    if (typeof ev.detail !== "string") return;
    handler.postMessage(key + ev.detail).then((answer) => {
      if (typeof answer !== "string" || window.document !== home) return;
      window.dispatchEvent(new CustomEvent("orbin:answer", { detail: answer }));
    });
  });
  // A delivery reaches the page as one event: a string crosses from this world to the page's as
  // it is (where objects would be copied), and two page events per message were most of the
  // page's work for a stream of small ones.
  globalThis.__orbin_deliver = (delivery) => {
    window.dispatchEvent(new CustomEvent("orbin:events", { detail: delivery }));
  };
})();)JS";

// Answers travel as one JSON text {id, ok} or {id, err}, so the page rejects with the error
// string itself rather than an Error object. A string handed back as a script message's answer
// is copied into the script engine (and kept there until it collects garbage), serialised and
// copied into the message: several times its size at once. So an answer longer than a part
// goes as {id, at, parts}, and the page fetches its parts one after the other from the
// application's scheme, which sends them from the text itself (scheme.cpp). Reply guarantees
// exactly one answer per route.
class BridgeRoute : public ReplyRoute {
 public:
  BridgeRoute(Shell& shell, const ShellWindow& window, WebKitScriptMessageReply* reply, JSCContext* context, Json id)
      : shell_(shell),
        label_(window.label),
        document_(window.document),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        id_(std::move(id)) {}

  void resolve(std::string json_text) override {
    if (json_text.size() <= kLongAnswerPartBytes)
      return send(fmt::format("{{\"id\":{},\"ok\":{}}}", id_.dump(), json_text));
    std::string key = random_key();
    std::size_t parts = LongAnswers::parts_of(json_text.size());
    std::string head =
        fmt::format("{{\"id\":{},\"at\":\"{}{}\",\"parts\":{}}}", id_.dump(), kLongAnswerPath, key, parts);
    auto text = std::make_shared<const std::string>(std::move(json_text));
    // Kept before the page hears of it, so that its first fetch finds the text.
    send(std::move(head), [&shell = shell_, label = label_, document = document_, key = std::move(key), text] {
      ShellWindow* w = shell.find(label);
      if (w && w->document == document) shell.keep_long_answer(*w, key, text);
    });
  }

  void reject(std::string error) override {
    send(Json{{"id", id_}, {"err", error}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

 private:
  void send(std::string answer, std::function<void()> before = {}) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    post_to_main([reply, context, answer = std::move(answer), before = std::move(before)] {
      if (before) before();
      JSCValue* value = jsc_value_new_string(context, answer.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  Shell& shell_;
  std::string label_;
  std::uint64_t document_;  // the window's document that made the call
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  Json id_;
};

bool key_matches(std::string_view message, const std::string& key) {
  return message.size() >= key.size() && CRYPTO_memcmp(message.data(), key.data(), key.size()) == 0;
}

// The arguments of a call. Program commands get byte arrays kept compact (a large file save
// would otherwise become one JSON node per byte); the shell's own commands get plain JSON, as
// their event payloads must reach listeners exactly as sent.
Result<Json> parse_arguments(std::string_view text, bool for_program, std::vector<RepeatedKey>& repeated_keys) {
  if (for_program) return parse_call_arguments(text, &repeated_keys);
  return parse_json(text);
}

gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  ShellWindow* window = shell.find_by_content(content);
  // Calls are accepted from the application's own pages only, whatever reached the handler.
  if (!window || !jsc_value_is_string(value) || !shell.on_app_origin(*window)) return TRUE;
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  std::string_view message(text.get());
  const std::string& key = shell.invocation_key();
  // A call without the key is dropped without an answer.
  if (!key_matches(message, key)) return TRUE;
  // After the key: the call's id, a line break, the call as JSON ({cmd} or {cmd, raw}), and,
  // on a line of their own, its JSON arguments.
  std::string_view rest = message.substr(key.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != '\n') return TRUE;
  rest.remove_prefix(static_cast<std::size_t>(end + 1 - rest.data()));
  std::string_view envelope = rest.substr(0, rest.find('\n'));
  std::optional<std::string_view> args_text;
  if (envelope.size() < rest.size()) args_text = rest.substr(envelope.size() + 1);

  Reply answer(std::make_unique<BridgeRoute>(shell, *window, reply, jsc_value_get_context(value), Json(id)));
  auto parsed = parse_json(envelope);
  if (!parsed) {
    answer.err(fmt::format("invalid call: {}", parsed.error()));
    return TRUE;
  }
  Json& request = *parsed;
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    answer.err("invalid call: no command name");
    return TRUE;
  }

  std::string name = request["cmd"].get<std::string>();
  bool for_program = !config::is_plugin_key(name);
  CallBody body = Json(nullptr);
  std::vector<RepeatedKey> repeated_keys;
  if (auto raw = request.find("raw"); raw != request.end() && raw->is_string()) {
    gsize length = 0;
    guchar* decoded = g_base64_decode(raw->get_ref<const std::string&>().c_str(), &length);
    body = RawBody{Bytes(decoded, decoded + length)};
    g_free(decoded);
  } else if (args_text) {
    auto args = parse_arguments(*args_text, for_program, repeated_keys);
    if (!args) {
      answer.err(fmt::format("invalid call: {}", args.error()));
      return TRUE;
    }
    body = std::move(*args);
  }
  text.reset();

  if (for_program) {
    shell.dispatch(*window, std::move(name), std::move(body), std::move(answer), std::move(repeated_keys));
    return TRUE;
  }
  config::PluginCaller caller{window->label, window->label, true};
  auto allowed = config::check_plugin_call(shell.context().capabilities, name, caller);
  if (!allowed) {
    answer.err(allowed.error());
    return TRUE;
  }
  const Json* args = std::get_if<Json>(&body);
  run_plugin_command(shell, *window, *allowed, args ? *args : Json(nullptr), std::move(answer));
  return TRUE;
}

}  // namespace

void attach_bridge(Shell& shell, WebKitUserContentManager* content) {
  std::string source = kBridgeScript;
  source.replace(source.find("@KEY@"), 5, shell.invocation_key());
  std::string allowed = fmt::format("{}/*", config::kAppOrigin);
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::orbin", G_CALLBACK(on_message), &shell);
}

}  // namespace orbin::shell
