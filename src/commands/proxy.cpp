/*
 * Fetches URLs for three commands, as raw bytes, as checked text, or as a proxied request with its
 * own method, headers and body. Each URL passes validate_fetch_url first, and the proxy also
 * demands a host from the allowed list; only then does fetch_body build a client and send. Errors
 * travel back as text in the Result, with a prefix that tells a failed send from a failed read or
 * an oversized response.
 */
#include "commands/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {
namespace {

// Only methods that carry a change are passed on; anything else is sent as GET.
std::string request_method(std::string_view method) {
  // Upper-casing first lets "patch" pass as "PATCH", and it is this form that is sent. "HEAD" or
  // an empty string turns into GET without an error.
  std::string upper = unicode::to_upper(method);
  if (upper == "POST" || upper == "PUT" || upper == "DELETE" || upper == "PATCH") return upper;
  return "GET";
}

// The shared road of the three commands: build the client, send, read the body.
Result<std::string> fetch_body(const Url& url, net::HttpRequest request, std::string_view send_prefix,
                               const net::ClientOptions& options) {
  auto client = net::build_http_client(options);
  if (!client) return fail(client.error());
  auto body = client->send(url, std::move(request));
  if (body) return std::move(*body);
  switch (body.error().stage) {
    case net::HttpFailure::Stage::Send:
      return fail(fmt::format("{}: {}", send_prefix, body.error().text));
    case net::HttpFailure::Stage::Read:
      return fail(fmt::format("read failed: {}", body.error().text));
    case net::HttpFailure::Stage::TooLarge:
      return fail(fmt::format("response too large: {} bytes", body.error().size));
    case net::HttpFailure::Stage::Sink:     // the body-text sink takes everything
    case net::HttpFailure::Stage::Stalled:  // no low-speed limit is set here
      break;
  }
  // Reached only from the two stages that break out of the switch; their text goes out without a
  // prefix.
  return fail(body.error().text);
}

Result<std::string> fetch_text_body(const std::string& url_text, const net::ClientOptions& options) {
  auto url = net::validate_fetch_url(url_text);
  if (!url) return fail(url.error());
  return fetch_body(*url, net::HttpRequest{}, "fetch failed", options);
}

}  // namespace

// A URL without a host is refused. For a subdomain the character just before the allowed name must
// be a dot: "api.github.com" has 14 characters and "github.com" 10, so index 3 is checked and
// holds the dot, while "notgithub.com" has a 't' at index 2 and is refused. The size comparison
// must come first, as it keeps the unsigned index from wrapping below zero.
bool is_proxy_host_allowed(const Url& url) {
  if (!url.host()) return false;
  const std::string host = unicode::lower_ascii(url.hostname());
  return std::any_of(kProxyAllowedHosts.begin(), kProxyAllowedHosts.end(), [&](std::string_view allowed) {
    if (host == allowed) return true;
    return host.size() > allowed.size() && host.ends_with(allowed) && host[host.size() - allowed.size() - 1] == '.';
  });
}

// The body is copied byte for byte with no UTF-8 check, so this suits images and archives too.
Result<Bytes> fetch_url(const std::string& url, const net::ClientOptions& options) {
  auto body = fetch_text_body(url, options);
  if (!body) return fail(body.error());
  return Bytes(body->begin(), body->end());
}

// One malformed sequence refuses the whole body; nothing is replaced or cut.
Result<std::string> fetch_url_text(const std::string& url, const net::ClientOptions& options) {
  auto body = fetch_text_body(url, options);
  if (!body) return fail(body.error());
  if (auto bad = utf8::validate(*body)) return fail(fmt::format("invalid UTF-8: {}", bad->describe()));
  return body;
}

Result<std::string> proxy_request(const std::string& url_text, const std::string& method,
                                  const std::map<std::string, std::string>& headers,
                                  const std::optional<std::string>& body, const net::ClientOptions& options) {
  auto url = net::validate_fetch_url(url_text);
  if (!url) return fail(url.error());
  // Checked before the request is built, so a host off the list is never contacted.
  if (!is_proxy_host_allowed(*url)) return fail(fmt::format("proxy requests to '{}' are not allowed", url->hostname()));
  net::HttpRequest request;
  request.method = request_method(method);
  request.headers.assign(headers.begin(), headers.end());
  request.body = body;
  auto text = fetch_body(*url, std::move(request), "proxy request failed", options);
  if (!text) return fail(text.error());
  if (auto bad = utf8::validate(*text))
    return fail(fmt::format("invalid UTF-8 in proxy response: {}", bad->describe()));
  return text;
}

// The lambdas leave out `options` so that its default applies; a plain function pointer would lose
// the default and make it one more parameter to bind.
void register_proxy_commands(CommandRegistry& registry) {
  registry.command(
      "fetch_url", [](std::string url) { return fetch_url(url); }, arg<std::string>("url"));
  registry.command(
      "fetch_url_text", [](std::string url) { return fetch_url_text(url); }, arg<std::string>("url"));
  registry.command(
      "proxy_request",
      [](std::string url, std::string method, std::map<std::string, std::string> headers,
         std::optional<std::string> body) { return proxy_request(url, method, headers, body); },
      arg<std::string>("url"), arg<std::string>("method"), arg<std::map<std::string, std::string>>("headers"),
      arg<std::optional<std::string>>("body"));
}

}  // namespace orbin
