#pragma once
// What the fetch and proxy commands may reach: http(s) URLs whose host is not an address of
// this machine, its private networks or the cloud metadata service, and for the proxy a fixed
// list of extension-registry and code-hosting hosts.
#include <array>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "text/url.hpp"

namespace orbin::proxy {

inline constexpr std::string_view kInvalidUrl = "invalid URL";
inline constexpr std::string_view kMissingHost = "missing host";
inline constexpr std::string_view kLoopbackBlocked = "requests to loopback/unspecified addresses are blocked";
inline constexpr std::string_view kMetadataBlocked = "requests to metadata endpoints are blocked";
inline constexpr std::string_view kPrivateBlocked = "requests to private/link-local addresses are blocked";

// Two hosts of the open extension registry, one of the other marketplace, and the code-hosting
// service's site, raw-file host and release-download host.
inline constexpr std::array<std::string_view, 6> kProxyAllowedHosts = {
    "open-vsx.org", "openvsxorg.blob.core.windows.net", "marketplace.visualstudio.com",
    "github.com",   "raw.githubusercontent.com",        "objects.githubusercontent.com",
};

// The refusal for an address, or none when it may be reached. IPv4-mapped IPv6 addresses are
// held to the IPv4 rules: they reach the same IPv4 host.
std::optional<std::string_view> ipv4_refusal(const Ipv4Address& address);
std::optional<std::string_view> ipv6_refusal(const Ipv6Address& address);

// The checks after parsing: scheme, host, address classes. Host names are not looked up.
Result<void> check_fetch_target(const Url& url);

// Parses `text` and checks it; the answer is the parsed, normalised URL.
Result<Url> validate_fetch_url(std::string_view text);

// The host equals an allowed host or is a subdomain of one (ASCII case ignored).
bool is_proxy_host_allowed(const Url& url);

}  // namespace orbin::proxy
