#pragma once
// The proxy the system asks requests to go through: the proxy variables of the environment
// (lower or upper case), else the desktop's own settings through GIO's resolver.
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "text/url.hpp"

namespace orbin::net {

// Where the proxy settings come from.
struct ProxySources {
  // Null: the program's start-up environment.
  const platform::Environment* env = nullptr;
  // Whether the desktop settings are asked when the environment names no proxy.
  bool desktop = true;
};

// The proxy URL to reach `url` through, or none for a direct connection.
std::optional<std::string> proxy_for(const Url& url, const ProxySources& sources);

// Whether a NO_PROXY list exempts the URL's host: "*", host names matching themselves and
// their subdomains (a leading "." or "*." is allowed), address literals and IPv4 CIDR ranges.
bool no_proxy_matches(std::string_view list, const Url& url);

}  // namespace orbin::net
