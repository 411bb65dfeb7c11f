#pragma once
// URL fetching and the guarded proxy for the front end's extension-registry requests.
#include <array>
#include <map>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/registry.hpp"
#include "core/result.hpp"
#include "net/address_guard.hpp"
#include "net/http_client.hpp"

namespace orbin {

// Two hosts of the open extension registry, one of the other marketplace, and the code-hosting
// service's site, raw-file host and release-download host.
inline constexpr std::array<std::string_view, 6> kProxyAllowedHosts = {
    "open-vsx.org", "openvsxorg.blob.core.windows.net", "marketplace.visualstudio.com",
    "github.com",   "raw.githubusercontent.com",        "objects.githubusercontent.com",
};

// The host equals an allowed host or is a subdomain of one (ASCII case ignored).
bool is_proxy_host_allowed(const Url& url);

// The command bodies; `options` is the tests' way to reach a local server, the registered
// commands always use the defaults.
Result<Bytes> fetch_url(const std::string& url, const net::ClientOptions& options = {});
Result<std::string> fetch_url_text(const std::string& url, const net::ClientOptions& options = {});
Result<std::string> proxy_request(const std::string& url, const std::string& method,
                                  const std::map<std::string, std::string>& headers,
                                  const std::optional<std::string>& body, const net::ClientOptions& options = {});

void register_proxy_commands(CommandRegistry& registry);

}  // namespace orbin
