#pragma once
// URL fetching and the guarded proxy for the front end's extension-registry requests.
#include <map>
#include <optional>
#include <string>

#include "commands/proxy/guard.hpp"
#include "commands/proxy/http_client.hpp"
#include "core/bytes.hpp"
#include "core/registry.hpp"
#include "core/result.hpp"

namespace orbin {

// The command bodies; `options` is the tests' way to reach a local server, the registered
// commands always use the defaults.
Result<Bytes> fetch_url(const std::string& url, const proxy::ClientOptions& options = {});
Result<std::string> fetch_url_text(const std::string& url, const proxy::ClientOptions& options = {});
Result<std::string> proxy_request(const std::string& url, const std::string& method,
                                  const std::map<std::string, std::string>& headers,
                                  const std::optional<std::string>& body, const proxy::ClientOptions& options = {});

void register_proxy_commands(CommandRegistry& registry);

}  // namespace orbin
