// The application's origin: every request to the scheme is answered from the embedded table.
// Look-up and decompression run on the task pool; the answer is handed back on the main thread.
#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "config/asset_serving.hpp"
#include "shell/shell.hpp"

namespace orbin::shell {
namespace {

struct SchemeSource {
  Shell* shell;
  std::string origin;  // the origin whose paths this scheme serves
};

void finish_not_found(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers `request` with `body`, which the response owns from here on (it is read from where
// it lies, not copied).
template <class Body>
void respond(WebKitURISchemeRequest* request, Body body, const std::string& mime, const std::string& allow_origin) {
  auto* owned = new Body(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer data) { delete static_cast<Body*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The rendering type and the header that fetch() reads are set apart; both are needed.
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish(WebKitURISchemeRequest* request, std::optional<config::ServedAsset> served,
            const std::string& allow_origin) {
  if (!served) return finish_not_found(request, "the front end has no start page");
  respond(request, std::move(served->body), served->mime, allow_origin);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* source = static_cast<SchemeSource*>(data);
  if (source->origin == config::kAppOrigin && serve_long_answer(*source->shell, request)) return;
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string allow_origin = view ? origin_of(webkit_web_view_get_uri(view)) : std::string();
  g_object_ref(request);
  Shell* shell = source->shell;
  std::string origin = source->origin;
  shell->tasks().spawn([shell, request, uri, origin, allow_origin] {
    auto served = config::serve_asset(shell->context().assets, uri, origin);
    // std::function needs a copyable callable: the result travels in a shared box.
    auto box = std::make_shared<std::optional<config::ServedAsset>>(std::move(served));
    post_to_main([request, box, allow_origin] {
      finish(request, std::move(*box), allow_origin);
      g_object_unref(request);
    });
  });
}

void register_one(Shell& shell, WebKitWebContext* context, const std::string& origin) {
  std::string scheme = origin.substr(0, origin.find("://"));
  auto* source = new SchemeSource{&shell, origin};
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_request, source, +[](gpointer data) { delete static_cast<SchemeSource*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace

bool serve_long_answer(Shell& shell, WebKitURISchemeRequest* request) {
  const char* path_text = webkit_uri_scheme_request_get_path(request);
  std::string_view path = path_text ? path_text : "";
  if (!path.starts_with(kLongAnswerPath)) return false;
  path.remove_prefix(kLongAnswerPath.size());
  std::string_view key = path.substr(0, path.find('/'));
  std::size_t part = 0;
  std::string_view number = key.size() < path.size() ? path.substr(key.size() + 1) : std::string_view();
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), part);
  // Only the window whose call it answers may have it.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  ShellWindow* window = nullptr;
  for (ShellWindow* w : shell.all_windows())
    if (w->view == view) window = w;
  std::optional<LongAnswers::Part> found;
  if (window && !number.empty() && ec == std::errc() && end == number.data() + number.size())
    found = window->long_answers.serve(key, part, LongAnswers::Clock::now());
  if (!found) {
    finish_not_found(request, "no such answer");
    return true;
  }
  // Sent from the answer's own text, which the part keeps while it is sent.
  respond(request, std::move(*found), "application/json", std::string(config::kAppOrigin));
  return true;
}

void register_schemes(Shell& shell, WebKitWebContext* context) {
  register_one(shell, context, std::string(config::kAppOrigin));
  if (!shell.options().foreign_origin.empty()) register_one(shell, context, shell.options().foreign_origin);
}

}  // namespace orbin::shell
