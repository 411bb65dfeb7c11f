/*
 * Decides whether a URL may be fetched and gives the reason as text when it may not. A parsed URL
 * is tested for scheme, then for a host, and a literal IP host then goes to the refusal function
 * of its family.
 */
#include "net/address_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace orbin::net {

std::optional<std::string_view> ipv4_refusal(const Ipv4Address& address) {
  auto o = address.octets();
  if (o[0] == 127 || address.value == 0) return kLoopbackBlocked;
  // Tested before the wider 169.254 range below, which also holds this address, so that it gets
  // the metadata message.
  if (o[0] == 169 && o[1] == 254 && o[2] == 169 && o[3] == 254) return kMetadataBlocked;
  if (o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168) ||
      (o[0] == 169 && o[1] == 254))
    return kPrivateBlocked;
  return std::nullopt;
}

std::optional<std::string_view> ipv6_refusal(const Ipv6Address& address) {
  if (auto mapped = address.mapped_ipv4()) return ipv4_refusal(*mapped);
  const auto& p = address.pieces;
  // Both :: and ::1 have seven zero pieces first, so the last piece decides.
  bool leading_zero = std::all_of(p.begin(), p.end() - 1, [](std::uint16_t piece) { return piece == 0; });
  if (leading_zero && (p[7] == 0 || p[7] == 1)) return kLoopbackBlocked;
  return std::nullopt;
}

Result<void> check_fetch_target(const Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return fail(fmt::format("blocked scheme: {}", url.scheme()));
  const auto& host = url.host();
  if (!host || std::holds_alternative<Host::Empty>(host->value)) return fail(std::string(kMissingHost));
  std::optional<std::string_view> refusal;
  if (auto v4 = host->ipv4()) refusal = ipv4_refusal(*v4);
  if (auto v6 = host->ipv6()) refusal = ipv6_refusal(*v6);
  if (refusal) return fail(std::string(*refusal));
  return {};
}

Result<Url> validate_fetch_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail(std::string(kInvalidUrl));
  if (auto checked = check_fetch_target(*url); !checked) return fail(checked.error());
  return url;
}

}  // namespace orbin::net
