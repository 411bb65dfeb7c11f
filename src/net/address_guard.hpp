#pragma once
// What an outgoing request may reach: http(s) URLs whose host is not an address of this
// machine, its private networks or the cloud metadata service.
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "text/url.hpp"

namespace orbin::net {

inline constexpr std::string_view kInvalidUrl = "invalid URL";
inline constexpr std::string_view kMissingHost = "missing host";
inline constexpr std::string_view kLoopbackBlocked = "requests to loopback/unspecified addresses are blocked";
inline constexpr std::string_view kMetadataBlocked = "requests to metadata endpoints are blocked";
inline constexpr std::string_view kPrivateBlocked = "requests to private/link-local addresses are blocked";

// The refusal for an address, or none when it may be reached. IPv4-mapped IPv6 addresses are
// held to the IPv4 rules: they reach the same IPv4 host.
std::optional<std::string_view> ipv4_refusal(const Ipv4Address& address);
std::optional<std::string_view> ipv6_refusal(const Ipv6Address& address);

// The checks after parsing: scheme, host, address classes. Host names are not looked up.
Result<void> check_fetch_target(const Url& url);

// Parses `text` and checks it; the answer is the parsed, normalised URL.
Result<Url> validate_fetch_url(std::string_view text);

}  // namespace orbin::net
