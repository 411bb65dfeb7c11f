/*
 * Picks the proxy for one URL. proxy_for asks the environment first, and a proxy named there
 * settles the matter: it is either used or cancelled by the exemption list, which no_proxy_matches
 * walks entry by entry. Only when the environment names none, and the caller allows it, is GIO's
 * resolver asked. Its functions are bound at run time and kept for later look-ups.
 */
#include "net/system_proxy.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/shared_library.hpp"
#include "text/unicode.hpp"

namespace orbin::net {
namespace {

// Host and pattern both pass through here, so "example.com." and "example.com" compare equal. The
// result is a view into the caller's text.
std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// The first of the variables that is set and not empty.
std::optional<std::string> first_set(const platform::Environment& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto value = env.get(name);
    if (value && !value->empty()) return std::string(*value);
  }
  return std::nullopt;
}

// False also covers text that is no IPv4 range at all, so the caller can try every entry here and
// go on to compare it as a name.
bool in_ipv4_range(const Ipv4Address& address, std::string_view range) {
  auto slash = range.find('/');
  if (slash == std::string_view::npos) return false;
  // Wrapping the network part in a URL has it read by the same parser as the request's own host.
  auto network = Url::parse(std::string("http://") + std::string(range.substr(0, slash)) + "/");
  unsigned bits = 0;
  auto tail = range.substr(slash + 1);
  auto [end, error] = std::from_chars(tail.data(), tail.data() + tail.size(), bits);
  // The number must fill the whole tail: "8x" stops early and an empty tail is an error, so
  // neither counts as a range.
  if (!network || !network->host() || !network->host()->ipv4() || error != std::errc() ||
      end != tail.data() + tail.size() || bits > 32)
    return false;
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address.value & mask) == (network->host()->ipv4()->value & mask);
}

// GIO's proxy resolver, opened on the first look-up rather than with the program: only
// fetches need it, and GIO's chain of libraries would add to every start-up.
struct GioFunctions {
  decltype(&g_proxy_resolver_get_default) resolver_get_default = nullptr;
  decltype(&g_proxy_resolver_lookup) resolver_lookup = nullptr;
  decltype(&g_clear_error) clear_error = nullptr;
  decltype(&g_strfreev) strfreev = nullptr;
};

const GioFunctions* gio() {
  // Initialised once, even with several threads arriving together. A failed load is remembered too
  // and not tried again.
  static const Result<GioFunctions> loaded =
      SharedLibrary::load<GioFunctions>("libgio-2.0.so.0", [](auto& bind, GioFunctions& f) {
        bind(f.resolver_get_default, "g_proxy_resolver_get_default");
        bind(f.resolver_lookup, "g_proxy_resolver_lookup");
        bind(f.clear_error, "g_clear_error");
        bind(f.strfreev, "g_strfreev");
      });
  return loaded ? &*loaded : nullptr;
}

// What the desktop settings say for the URL; "direct://", lookup failures and a system without
// GIO mean none.
std::optional<std::string> desktop_proxy_for(const Url& url) {
  const GioFunctions* g = gio();
  if (!g) return std::nullopt;
  // The default resolver belongs to GIO, so no reference is dropped here.
  GProxyResolver* resolver = g->resolver_get_default();
  if (!resolver) return std::nullopt;
  GError* error = nullptr;
  gchar** proxies = g->resolver_lookup(resolver, url.href().c_str(), nullptr, &error);
  if (!proxies) {
    g->clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> chosen;
  for (gchar** entry = proxies; *entry; ++entry) {
    std::string_view proxy(*entry);
    if (proxy.starts_with("direct://")) break;
    // GIO's generic SOCKS entry; the transfer library wants the version spelt out.
    if (proxy.starts_with("socks://")) {
      chosen = "socks5://" + std::string(proxy.substr(8));
      break;
    }
    if (proxy.starts_with("http://") || proxy.starts_with("https://") || proxy.starts_with("socks4://") ||
        proxy.starts_with("socks4a://") || proxy.starts_with("socks5://") || proxy.starts_with("socks5h://")) {
      chosen = std::string(proxy);
      break;
    }
  }
  // The choice is a copy by now, so the array and its strings can go.
  g->strfreev(proxies);
  return chosen;
}

}  // namespace

bool no_proxy_matches(std::string_view list, const Url& url) {
  if (!url.host()) return false;
  std::string host = url.hostname();
  // An IPv6 host is compared without its brackets; list entries lose theirs below, so "[::1]" and
  // "::1" mean the same.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string_view name = trim_dots(host);
  std::size_t start = 0;
  // The last entry sets start to one past the size, which ends the loop; an empty entry after a
  // final separator is skipped.
  while (start <= list.size()) {
    auto end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = unicode::lower_ascii(list.substr(start, end - start));
    start = end + 1;
    std::string_view pattern = entry;
    if (pattern.empty()) continue;
    if (pattern == "*") return true;
    if (pattern.size() > 2 && pattern.front() == '[' && pattern.back() == ']')
      pattern = pattern.substr(1, pattern.size() - 2);
    if (url.host()->ipv4() && in_ipv4_range(*url.host()->ipv4(), pattern)) return true;
    if (pattern.starts_with("*.")) pattern.remove_prefix(2);
    if (pattern.starts_with(".")) pattern.remove_prefix(1);
    pattern = trim_dots(pattern);
    if (pattern.empty()) continue;
    if (name == pattern) return true;
    // The character before the suffix must be a dot. For "example.com", "api.example.com" has one
    // at index 3 (15 - 11 - 1) and matches, but "notexample.com" has a "t" at index 2 and does
    // not.
    if (name.size() > pattern.size() && name.ends_with(pattern) && name[name.size() - pattern.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<std::string> proxy_for(const Url& url, const ProxySources& sources) {
  const platform::Environment& env = sources.env ? *sources.env : platform::Environment::startup();
  // A variable for the scheme beats all_proxy, and lower case beats upper case within each pair.
  // Schemes other than https use the http variables.
  std::optional<std::string> from_env = url.scheme() == "https"
                                            ? first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                            : first_set(env, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (from_env) {
    auto exempt = first_set(env, {"no_proxy", "NO_PROXY"});
    // An exempt host goes direct; the desktop settings are not consulted as a second opinion.
    if (exempt && no_proxy_matches(*exempt, url)) return std::nullopt;
    return from_env;
  }
  if (!sources.desktop) return std::nullopt;
  return desktop_proxy_for(url);
}

}  // namespace orbin::net
