#pragma once
// URLs parsed and serialised the way web browsers do (the WHATWG URL standard): host names
// go through IDNA, IPv4 hosts in any of the accepted number forms come out in dotted decimal,
// and every component is percent-encoded with its own set. Packaged parsers follow RFC 3986
// and do not normalise hosts such as "2130706433" or "0x7f.1", which the fetch guard relies on.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace orbin {

struct Ipv4Address {
  std::uint32_t value = 0;
  std::array<std::uint8_t, 4> octets() const;
  bool operator==(const Ipv4Address&) const = default;
};

struct Ipv6Address {
  std::array<std::uint16_t, 8> pieces{};
  // The embedded IPv4 address of an IPv4-mapped address (::ffff:a.b.c.d), if it is one.
  std::optional<Ipv4Address> mapped_ipv4() const;
  bool operator==(const Ipv6Address&) const = default;
};

// A host as the parser classified it. Domains are ASCII, lower case, IDNA-encoded; opaque
// hosts (those of non-special schemes) keep their percent-encoded text.
struct Host {
  struct Domain {
    std::string name;
    bool operator==(const Domain&) const = default;
  };
  struct Opaque {
    std::string text;
    bool operator==(const Opaque&) const = default;
  };
  // The empty host of "file:///x" or "foo://".
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  std::variant<Domain, Ipv4Address, Ipv6Address, Opaque, Empty> value;

  const Ipv4Address* ipv4() const { return std::get_if<Ipv4Address>(&value); }
  const Ipv6Address* ipv6() const { return std::get_if<Ipv6Address>(&value); }
  const Domain* domain() const { return std::get_if<Domain>(&value); }
  // IPv6 in brackets, IPv4 in dotted decimal, everything else as held.
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

class Url {
 public:
  // Parses `input`, relative to `base` when one is given. The error is the parser's own
  // description of the first fatal fault ("relative URL without a base", "invalid IPv6 address"...).
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The normalised serialisation.
  std::string href() const;

  const std::string& scheme() const { return scheme_; }
  const std::optional<Host>& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The port given, or the scheme's default one.
  std::optional<std::uint16_t> port_or_default() const;

  // The components as the standard's URL interface spells them.
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host_and_port() const;  // "host" in the standard's interface
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The scheme's default port for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace orbin
