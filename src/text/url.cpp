/*
 * Parses URL text, alone or against a base, into separate components and writes them back out. A
 * state machine walks the cleaned input byte by byte, collecting text in one shared buffer and
 * handing each finished piece to the host, port or path code. Hosts go through percent-decoding
 * and domain mapping before they are classed as a domain or an IPv4 address, while bracketed text
 * is read as IPv6. Components are stored already percent-encoded, so the serializers at the end
 * only join them with their delimiters.
 */
#include "text/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <bitset>
#include <limits>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {
namespace {

// ---- character classes and percent-encode sets ---------------------------------------------

constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
using unicode::fold_ascii;
// Expects a hexadecimal digit, which callers check first: 'B' folds to 'b' and gives 1 + 10 = 11.
constexpr int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return fold_ascii(c) - 'a' + 10;
}

// Sets of the ASCII bytes that a component encodes; every byte above 0x7E is always encoded.
using EncodeSet = std::bitset<128>;

// Takes the set by value, so the base set it extends stays unchanged. The extra characters must be
// ASCII, as the bitset has 128 places.
EncodeSet with(EncodeSet set, std::string_view extra) {
  for (char c : extra) set.set(static_cast<unsigned char>(c));
  return set;
}

EncodeSet c0_control_set() {
  EncodeSet set;
  for (int c = 0; c < 0x20; ++c) set.set(c);
  set.set(0x7F);
  return set;
}

// Each set below extends one defined above it. Initialisation within a source file follows the
// order of definition, so moving a set above its base would build it from an empty one. '%' is in
// none of them, so escapes already present in the input survive: "%20" does not turn into "%2520".
const EncodeSet kC0ControlSet = c0_control_set();
const EncodeSet kFragmentSet = with(kC0ControlSet, " \"<>`");
const EncodeSet kQuerySet = with(kC0ControlSet, " \"#<>");
const EncodeSet kSpecialQuerySet = with(kQuerySet, "'");
const EncodeSet kPathSet = with(kQuerySet, "?`{}");
const EncodeSet kUserinfoSet = with(kPathSet, "/:;=@[\\]^|");

void percent_encode_byte(unsigned char b, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// The test for 0x80 has to come first, because the bitset throws for positions past 127. A
// character outside ASCII is written as one escape per UTF-8 byte: "é" becomes "%C3%A9".
void append_encoded(char c, const EncodeSet& set, std::string& out) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x80 || set.test(b)) {
    percent_encode_byte(b, out);
    return;
  }
  out += c;
}

std::string encode(std::string_view text, const EncodeSet& set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(c, set, out);
  return out;
}

// A '%' without two hexadecimal digits after it is kept as written. Output is not scanned again,
// so "%2541" gives "%41" and not "A". The result can hold arbitrary bytes, including ill-formed
// UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Host code points that end or break a host; a domain also refuses C0 controls, '%' and DEL.
constexpr std::string_view kForbiddenHost{"\0\t\n\r #/:<>?@[\\]^|", 17};

// The explicit length of 17 keeps the NUL that starts the set; as a plain C string it would be
// empty.
bool has_forbidden_host_code_point(std::string_view text) {
  return text.find_first_of(kForbiddenHost) != std::string_view::npos;
}

bool has_forbidden_domain_code_point(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == '%' || b == 0x7F || kForbiddenHost.find(c) != std::string_view::npos;
  });
}

// Compares exactly, so the scheme must already be lower case, which the scheme states see to while
// collecting it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- Windows drive letters (a quirk of file URLs on every platform) -------------------------

bool is_windows_drive_letter(std::string_view s) {
  // Accepts the "C|" spelling as well as "C:"; the path state rewrites the bar to a colon when it
  // stores the segment.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// Two characters are not enough when more text follows: "C:" and "C|/x" count, "C:x" does not, as
// its first segment is longer than a drive.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Escaped dots count as dots. Path bytes reach this test with their escapes intact, so both
// spellings have to be listed.
bool is_single_dot_segment(std::string_view s) { return s == "." || unicode::equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || unicode::equals_ignoring_ascii_case(s, ".%2e") ||
         unicode::equals_ignoring_ascii_case(s, "%2e.") || unicode::equals_ignoring_ascii_case(s, "%2e%2e");
}

// ---- IPv4 ------------------------------------------------------------------------------------

// One part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal. Values past 2^32 are
// refused as soon as they overflow, since no valid address can hold them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // The prefix picks the radix: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" is too short
  // for the octal branch and reads as decimal zero, and "0x" with no digits after it is also zero.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The value is at most 2^40 before this step, so multiplying by 16 and adding a digit cannot
    // wrap 64 bits.
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // saturate: too large either way
  }
  return value;
}

// The result has at least one part, which callers rely on when they take back(). A trailing dot
// adds an empty last part: "a." gives "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts
// as well.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last filling all the bytes the others leave. "127.1" gives 127
// and 1: the last part may go up to 2^24 - 1, and the sum is (127 << 24) + 1, which is 127.0.0.1.
Result<Ipv4Address> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address: more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address: a part is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address: a part is out of range");
  // 256 to the power of the bytes left for the last part: 2^8 with four parts, 2^32 with one. The
  // saturated 2^40 exceeds each of these limits.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address: the last part is out of range");
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return Ipv4Address{static_cast<std::uint32_t>(value)};
}

// ---- IPv6 ------------------------------------------------------------------------------------

Result<Ipv6Address> parse_ipv6(std::string_view input) {
  const auto bad = [] { return fail(std::string(kInvalidIpv6)); };
  Ipv6Address address;
  auto& pieces = address.pieces;
  // Index of the next piece to fill. `compress` holds the index just after the "::", with the gap
  // itself counted as one zero piece.
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives -1, which no byte equals, so the look-ahead below needs no bounds
  // checks and a NUL byte is not mistaken for the end.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading colon is valid only as the first half of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps undetermined.
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    // Reads at most four digits; a fifth is neither a dot nor a colon and is refused further down.
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A dot shows that the digits just read were the first decimal number of an embedded IPv4
    // address, so the scan steps back and reads them again in base ten.
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return bad();
          ++p;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return bad();
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          // A digit after a leading zero is refused, so "0" is valid but "01" is not. The range
          // check after each digit also keeps the number from growing without limit.
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return bad();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return bad();
          ++p;
        }
        // Two decimal numbers share a piece: 192 and 168 become 0xC0 * 0x100 + 0xA8 = 0xC0A8. The
        // index therefore moves on after the second and fourth number.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something: "1:" at the end is refused, while in "1::"
      // the second colon is handled at the top of the loop.
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    pieces[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after the "::" to the end of the address, last one first. For "1::2"
  // the 2 was stored at index 2 with `compress` 2 and `piece` 3, so one swap exchanges indexes 7
  // and 2 and leaves zeros between.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without a "::" all eight pieces must be written out.
    return bad();
  }
  return address;
}

// Writes lower-case hexadecimal without leading zeros. For 2001:db8:0:0:1:0:0:1 both zero runs
// have length two and the first wins, giving "2001:db8::1:0:0:1".
std::string serialize_ipv6(const Ipv6Address& address) {
  const auto& pieces = address.pieces;
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a single zero piece is written as "0" and not shortened.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece its own trailing colon is already written, so one more completes
      // the "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// ---- domains ---------------------------------------------------------------------------------

// UTS #46 with the options the URL standard asks for when not strict: nontransitional,
// bidi and joiner checks on, no STD3 rules, no hyphen or DNS length checks.
const UIDNA* uts46() {
  // Opened once on first use and kept for the life of the process. If ICU cannot provide it the
  // pointer stays null, and hosts that need it are refused.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// Errors that do not stop a host from being accepted. They are masked out explicitly because ICU
// reports them whichever options are chosen.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Skips ICU for plain ASCII, where lower-casing is enough. Labels starting with "xn--" take the
// long way although they are ASCII, because their encoded content has to be validated.
Result<std::string> domain_to_ascii(const std::string& domain) {
  const auto bad = [] { return fail("invalid international domain name"); };
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
  std::string result;
  bool needs_idna = !ascii;
  if (ascii) {
    // Plain ASCII without punycode labels comes out of UTS #46 lower-cased and otherwise as is.
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && unicode::equals_ignoring_ascii_case(label.substr(0, 4), "xn--")) needs_idna = true;
    if (!needs_idna) result += unicode::lower_ascii(domain);
  }
  if (needs_idna) {
    const UIDNA* idna = uts46();
    if (!idna) return bad();
    // The ASCII form can be longer than the input, so the first buffer is a guess. On overflow ICU
    // reports the length it needs, and the second attempt uses that plus room for a terminator.
    std::string out(std::max<std::size_t>(domain.size() * 4, 64), '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                              static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return bad();
      out.resize(static_cast<std::size_t>(length));
      break;
    }
    result = std::move(out);
  }
  // The result can be empty for input that was not, since the mapping drops some characters, such
  // as the soft hyphen.
  if (result.empty()) return bad();
  // Checked on the mapped text and not on the input, so a delimiter that appears through decoding
  // is caught: "a%2Fb" arrives here as "a/b".
  if (has_forbidden_domain_code_point(result)) return fail("invalid domain character");
  return result;
}

// Used for schemes outside the special list. Case and existing escapes are kept as written, with
// no domain mapping and no IPv4 reading.
Result<Host> parse_opaque_host(std::string_view input) {
  if (has_forbidden_host_code_point(input)) return fail("invalid host character");
  return Host{Host::Opaque{encode(input, kC0ControlSet)}};
}

// Brackets are examined before `is_opaque`, so an IPv6 address is recognised under any scheme.
Result<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(std::string(kInvalidIpv6));
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return fail(v6.error());
    return Host{*v6};
  }
  if (is_opaque) return parse_opaque_host(input);
  // Decoding must precede the domain mapping, so that "%C3%A9" is seen as "é". Escapes that do not
  // form UTF-8 become U+FFFD.
  std::string domain = utf8::decode_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return fail(ascii.error());
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return fail(v4.error());
    return Host{*v4};
  }
  return Host{Host::Domain{std::move(*ascii)}};
}

}  // namespace

// Most significant byte first: 0x7F000001 gives 127, 0, 0, 1.
std::array<std::uint8_t, 4> Ipv4Address::octets() const {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Recognises ::ffff:a.b.c.d, where the last two pieces carry the IPv4 bits: 0xC0A8 and 0x0001 give
// 192.168.0.1.
std::optional<Ipv4Address> Ipv6Address::mapped_ipv4() const {
  for (std::size_t i = 0; i < 5; ++i)
    if (pieces[i] != 0) return std::nullopt;
  if (pieces[5] != 0xFFFF) return std::nullopt;
  return Ipv4Address{(std::uint32_t{pieces[6]} << 16) | pieces[7]};
}

// The visitor has one overload for each kind of host. IPv6 gets its brackets back here, which keep
// its colons apart from the one before a port.
std::string Host::serialize() const {
  struct Visitor {
    std::string operator()(const Domain& d) const { return d.name; }
    std::string operator()(const Ipv4Address& a) const {
      auto o = a.octets();
      return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
    }
    // Formatted rather than "[" + text + "]": gcc 12 at -O3 flags that form with a false -Wrestrict.
    std::string operator()(const Ipv6Address& a) const { return fmt::format("[{}]", serialize_ipv6(a)); }
    std::string operator()(const Opaque& o) const { return o.text; }
    std::string operator()(const Empty&) const { return {}; }
  };
  return std::visit(Visitor{}, value);
}

// "file" is a special scheme but has no port, so it falls through to nothing, like unknown
// schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- the parser's state machine ---------------------------------------------------------------

class UrlParser {
 public:
  // The base is kept by pointer and read while run() works, so it must outlive the parser; null
  // means there is none.
  UrlParser(std::string_view input, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    // Text that is not UTF-8 is read as the browser would read it: with U+FFFD in its place.
    std::string decoded = utf8::decode_lossy(input.substr(begin, end - begin));
    input_.reserve(decoded.size());
    for (char c : decoded)
      if (c != '\t' && c != '\n' && c != '\r') input_ += c;
  }

  Result<Url> run();

 private:
  // A special URL with a host typically passes from the scheme through the slash states to
  // Authority, Host, perhaps Port, PathStart and Path, then Query and Fragment. The relative and
  // file states join that route after copying what they need from the base.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Lies outside 0 to 255, so it cannot be confused with an input byte.
  static constexpr int kEof = -1;

  int c() const { return pointer_ < input_.size() ? static_cast<unsigned char>(input_[pointer_]) : kEof; }
  // The text after the current byte, not including it; from_pointer() includes it.
  std::string_view remaining() const {
    return pointer_ + 1 < input_.size() ? std::string_view(input_).substr(pointer_ + 1) : std::string_view();
  }
  std::string_view from_pointer() const {
    return pointer_ < input_.size() ? std::string_view(input_).substr(pointer_) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  // Special schemes treat a backslash as a slash; for others it is ordinary path text.
  bool is_special_slash() const { return c() == '/' || (special() && c() == '\\'); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // Needs a base; the states that call it are reached only after one was found.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // Each state handler returns an error to stop the parse, or nothing to continue.
  std::optional<std::string> step();

  const Url* base_;
  std::string input_;
  // A byte offset. Stepping by bytes works because every delimiter is ASCII, and UTF-8 has no
  // ASCII bytes inside a longer character.
  std::size_t pointer_ = 0;
  // Set when a state wants the current code point handled again by the next state.
  bool reprocess_ = false;
  State state_ = State::SchemeStart;
  // Shared by the states, so each must clear it before moving on. The one intended exception is a
  // drive letter passed from FileHost to Path.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // While set, a colon belongs to an IPv6 address and does not start a port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
};

// Every state reached at the end of input still gets a step with kEof, which is where the last
// pending piece is stored. The result is moved out, so a parser can run only once.
Result<Url> UrlParser::run() {
  while (true) {
    if (auto error = step()) return fail(std::move(*error));
    if (reprocess_) {
      reprocess_ = false;
      continue;
    }
    if (pointer_ >= input_.size()) break;
    ++pointer_;
  }
  return std::move(url_);
}

// Handles one byte in the current state. By default run() then advances by one; a handler calls
// again() to leave the byte for the next state, or moves the pointer itself to skip one more.
std::optional<std::string> UrlParser::step() {
  const int ch = c();
  const auto again = [&] { reprocess_ = true; };
  switch (state_) {
    case State::SchemeStart:
      if (ch != kEof && is_ascii_alpha(static_cast<char>(ch))) {
        buffer_ += fold_ascii(static_cast<char>(ch));
        state_ = State::Scheme;
        return {};
      }
      state_ = State::NoScheme;
      again();
      return {};

    case State::Scheme:
      if (ch != kEof && (is_ascii_alpha(static_cast<char>(ch)) || is_ascii_digit(static_cast<char>(ch)) || ch == '+' ||
                         ch == '-' || ch == '.')) {
        buffer_ += fold_ascii(static_cast<char>(ch));
        return {};
      }
      // The colon settles the scheme, and what follows picks the route. For "foo:/x" the slash
      // after the colon is skipped here, whereas "foo:x" has no slash and becomes an opaque path.
      if (ch == ':') {
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::File;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
          state_ = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (!remaining().empty() && remaining().front() == '/') {
          state_ = State::PathOrAuthority;
          ++pointer_;
        } else {
          url_.opaque_path_ = std::string();
          state_ = State::OpaquePath;
        }
        return {};
      }
      // Not a scheme after all: start over without one.
      buffer_.clear();
      state_ = State::NoScheme;
      pointer_ = 0;
      again();
      return {};

    case State::NoScheme:
      // An opaque path has no segments to resolve against, so a base with one accepts nothing but
      // a fragment.
      if (!base_ || (base_->has_opaque_path() && ch != '#')) return "relative URL without a base";
      if (base_->has_opaque_path()) {
        url_.scheme_ = base_->scheme_;
        url_.opaque_path_ = base_->opaque_path_;
        url_.query_ = base_->query_;
        url_.fragment_ = std::string();
        state_ = State::Fragment;
        return {};
      }
      state_ = base_->scheme_ != "file" ? State::Relative : State::File;
      again();
      return {};

    case State::SpecialRelativeOrAuthority:
      if (ch == '/' && !remaining().empty() && remaining().front() == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
        return {};
      }
      state_ = State::Relative;
      again();
      return {};

    case State::PathOrAuthority:
      if (ch == '/') {
        state_ = State::Authority;
        return {};
      }
      state_ = State::Path;
      again();
      return {};

    case State::Relative:
      url_.scheme_ = base_->scheme_;
      if (is_special_slash()) {
        state_ = State::RelativeSlash;
        return {};
      }
      // Inherits everything but the fragment, then drops what the reference replaces. An empty
      // reference keeps the base's path and query, "?q" keeps only the path.
      copy_authority_from_base();
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (ch == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (ch != kEof) {
        url_.query_.reset();
        // The base's last segment is replaced: "c" against "/a/b" leaves "/a" and then adds "c".
        shorten_path();
        state_ = State::Path;
        again();
      }
      return {};

    case State::RelativeSlash:
      if (special() && (ch == '/' || ch == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        return {};
      }
      if (ch == '/') {
        state_ = State::Authority;
        return {};
      }
      // A single slash keeps the base's authority but starts the path anew.
      copy_authority_from_base();
      state_ = State::Path;
      again();
      return {};

    case State::SpecialAuthoritySlashes:
      if (ch == '/' && !remaining().empty() && remaining().front() == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
        return {};
      }
      state_ = State::SpecialAuthorityIgnoreSlashes;
      again();
      return {};

    case State::SpecialAuthorityIgnoreSlashes:
      if (ch != '/' && ch != '\\') {
        state_ = State::Authority;
        again();
      }
      return {};

    case State::Authority:
      if (ch == '@') {
        // An '@' seen earlier turns out to be part of the credentials, as only the last one ends
        // them. For "a@b@h" the buffer becomes "%40b" and the user name "a%40b"; the escape passes
        // through since '%' is not encoded.
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char cp : buffer_) {
          // Only the first colon separates user name and password; later ones are encoded into the
          // password.
          if (cp == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_encoded(cp, kUserinfoSet, password_token_seen_ ? url_.password_ : url_.username_);
        }
        buffer_.clear();
        return {};
      }
      if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return "credentials without a host";
        // What was collected after the last '@' is the host and port, so the pointer goes back to
        // its start and the Host state reads it again.
        pointer_ -= buffer_.size();
        buffer_.clear();
        state_ = State::Host;
        again();
        return {};
      }
      buffer_ += static_cast<char>(ch);
      return {};

    case State::Host:
      if (ch == ':' && !inside_brackets_) {
        if (buffer_.empty()) return "empty host";
        // The second argument is true for schemes that are not special, which makes the host
        // opaque.
        auto host = parse_host(buffer_, !special());
        if (!host) return host.error();
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::Port;
        return {};
      }
      if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
        if (special() && buffer_.empty()) return "empty host";
        auto host = parse_host(buffer_, !special());
        if (!host) return host.error();
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::PathStart;
        again();
        return {};
      }
      if (ch == '[') inside_brackets_ = true;
      if (ch == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(ch);
      return {};

    case State::Port:
      if (ch != kEof && is_ascii_digit(static_cast<char>(ch))) {
        buffer_ += static_cast<char>(ch);
        return {};
      }
      if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Tested after each digit, so a long run of digits cannot overflow the 32-bit sum.
            if (port > 65535) return "invalid port number";
          }
          auto fallback = default_port(url_.scheme_);
          if (fallback && *fallback == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        again();
        return {};
      }
      return "invalid port number";

    case State::File:
      url_.scheme_ = "file";
      // A file URL has a host even when none is written, which makes href() print the "//".
      url_.host_ = Host{Host::Empty{}};
      if (ch == '/' || ch == '\\') {
        state_ = State::FileSlash;
        return {};
      }
      if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (ch == '?') {
          url_.query_ = std::string();
          state_ = State::Query;
        } else if (ch == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (ch != kEof) {
          url_.query_.reset();
          // A reference such as "C|/x" names its own drive, so the base's path is dropped entirely
          // instead of losing its last segment.
          if (!starts_with_windows_drive_letter(from_pointer())) {
            shorten_path();
          } else {
            url_.path_.clear();
          }
          state_ = State::Path;
          again();
        }
        return {};
      }
      state_ = State::Path;
      again();
      return {};

    case State::FileSlash:
      if (ch == '/' || ch == '\\') {
        state_ = State::FileHost;
        return {};
      }
      if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
            is_normalized_windows_drive_letter(base_->path_[0]))
          url_.path_.push_back(base_->path_[0]);
      }
      state_ = State::Path;
      again();
      return {};

    case State::FileHost:
      if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
        if (is_windows_drive_letter(buffer_)) {
          // The drive letter stays in the buffer and becomes the first path segment.
          state_ = State::Path;
        } else if (buffer_.empty()) {
          url_.host_ = Host{Host::Empty{}};
          state_ = State::PathStart;
        } else {
          auto host = parse_host(buffer_, !special());
          if (!host) return host.error();
          if (host->domain() && host->domain()->name == "localhost") host = Host{Host::Empty{}};
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
        }
        again();
        return {};
      }
      buffer_ += static_cast<char>(ch);
      return {};

    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        if (ch != '/' && ch != '\\') again();
        return {};
      }
      if (ch == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
        return {};
      }
      if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
        return {};
      }
      if (ch != kEof) {
        state_ = State::Path;
        if (ch != '/') again();
      }
      return {};

    case State::Path:
      if (ch == kEof || is_special_slash() || ch == '?' || ch == '#') {
        const bool slash = is_special_slash();
        if (is_double_dot_segment(buffer_)) {
          shorten_path();
          // Without a slash after it, a dot segment ends the path, and the empty segment keeps the
          // trailing slash: "/a/b/.." becomes "/a/", not "/a". With a slash, the next segment
          // supplies the rest.
          if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot_segment(buffer_)) {
          if (!slash) url_.path_.emplace_back();
        } else {
          // Only the first segment of a file URL can be a drive, and it is stored as "C:" so that
          // shorten_path() recognises it later.
          if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
          url_.path_.push_back(std::move(buffer_));
        }
        // Also needed after the move above, which leaves the buffer in an unspecified state.
        buffer_.clear();
        if (ch == '?') {
          url_.query_ = std::string();
          state_ = State::Query;
        } else if (ch == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        }
        return {};
      }
      // Encoded as it is collected; "%2e" passes unchanged and can still be recognised as a dot.
      append_encoded(static_cast<char>(ch), kPathSet, buffer_);
      return {};

    case State::OpaquePath:
      if (ch == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (ch != kEof) {
        append_encoded(static_cast<char>(ch), kC0ControlSet, *url_.opaque_path_);
      }
      return {};

    case State::Query:
      // The query is gathered raw and encoded in one go at its end, with a set that also escapes
      // the apostrophe under special schemes.
      if (ch == '#' || ch == kEof) {
        *url_.query_ += encode(buffer_, special() ? kSpecialQuerySet : kQuerySet);
        buffer_.clear();
        if (ch == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        }
        return {};
      }
      buffer_ += static_cast<char>(ch);
      return {};

    case State::Fragment:
      // No byte ends a fragment, so a further '#' is kept as part of it.
      if (ch != kEof) append_encoded(static_cast<char>(ch), kFragmentSet, *url_.fragment_);
      return {};
  }
  return {};
}

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser(input, base).run(); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

// Empty only when no port was stored and the scheme has no default.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Credentials and port are written only along with a host. A password without a user name comes
// out as ":secret@", and a query or fragment that is present but empty keeps its bare "?" or "#".
std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_->serialize();
    if (port_) out += fmt::format(":{}", *port_);
  }
  // "/." keeps a path that starts with an empty segment from reading as an authority.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// A default port does not appear, since the parser does not store it.
std::string Url::host_and_port() const {
  if (!host_) return {};
  if (port_) return fmt::format("{}:{}", host_->serialize(), *port_);
  return host_->serialize();
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : std::string(); }

// Each segment brings its own leading slash, so the segments "a" and "" give "/a/", and no
// segments give an empty string. An opaque path is returned without a slash added.
std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) out += "/" + segment;
  return out;
}

// Unlike href(), gives nothing for a query that is present but empty, so "?" alone and no query
// look alike here; hash() does likewise for fragments.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

}  // namespace orbin
