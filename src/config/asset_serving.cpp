/*
 * Turns a request address into a stored file's bytes and MIME type. serve_asset drives the work:
 * request_path reduces the address to a relative path, asset_key turns that path and its variants
 * into table keys, and the first key the table can deliver wins. An HTML body is then repaired to
 * valid UTF-8, and mime_type chooses the type by content signature before file extension. No state
 * is kept between calls.
 */
#include "config/asset_serving.hpp"

#include <array>
#include <cctype>
#include <cstring>

#include "text/utf8.hpp"

namespace orbin::config {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" among the last two characters is copied as it
    // is. "%2F" gives 2 * 16 + 15 = 47, a "/". Decoded output is not decoded again: "%2541"
    // becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only the byte is folded to upper case, so the pattern must already be upper case. `at` must not
// exceed the size, or the unsigned subtraction would wrap.
bool starts_with_ci(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view pattern) {
  if (bytes.size() - at < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (std::toupper(bytes[at + i]) != static_cast<unsigned char>(pattern[i])) return false;
  return true;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view pattern, std::size_t at = 0) {
  return bytes.size() >= at + pattern.size() && std::memcmp(bytes.data() + at, pattern.data(), pattern.size()) == 0;
}

bool is_html(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  std::size_t at = 0;
  while (at < bytes.size() &&
         (bytes[at] == 0x09 || bytes[at] == 0x0A || bytes[at] == 0x0C || bytes[at] == 0x0D || bytes[at] == 0x20))
    ++at;
  for (auto tag : kTags) {
    if (!starts_with_ci(bytes, at, tag)) continue;
    std::size_t end = at + tag.size();
    // The byte after the tag keeps "<B" from matching "<BLOCKQUOTE>"; a tag that ends the data
    // does not count.
    if (end < bytes.size() && (bytes[end] == ' ' || bytes[end] == '>')) return true;
  }
  return false;
}

struct Signature {
  std::string_view magic;
  std::size_t offset;
  std::string_view mime;
};

using namespace std::string_view_literals;
// The first match wins. The sv suffix keeps zero bytes, at which a plain C string would end, and
// "asm" is a separate literal because its "a" would otherwise be read as part of the hex escape.
// "ftyp" sits at offset 4, behind the four-byte size that opens an MP4 file.
constexpr std::array kSignatures = {
    Signature{"\x00\x01\x00\x00\x00"sv, 0, "application/font-sfnt"},
    Signature{"OTTO"sv, 0, "application/font-sfnt"},
    Signature{"wOFF"sv, 0, "application/font-woff"},
    Signature{"wOF2"sv, 0, "application/font-woff2"},
    Signature{"\x00"
              "asm"sv,
              0, "application/wasm"},
    Signature{"\x89PNG\r\n\x1a\n"sv, 0, "image/png"},
    Signature{"\xff\xd8\xff"sv, 0, "image/jpeg"},
    Signature{"GIF87a"sv, 0, "image/gif"},
    Signature{"GIF89a"sv, 0, "image/gif"},
    Signature{"\x00\x00\x01\x00"sv, 0, "image/x-icon"},
    Signature{"%PDF-"sv, 0, "application/pdf"},
    Signature{"PK\x03\x04"sv, 0, "application/zip"},
    Signature{"\x1f\x8b\x08"sv, 0, "application/gzip"},
    Signature{"OggS"sv, 0, "audio/ogg"},
    Signature{"ID3"sv, 0, "audio/mpeg"},
    Signature{"\x1a\x45\xdf\xa3"sv, 0, "video/webm"},
    Signature{"ftyp"sv, 4, "video/mp4"},
    Signature{"<?xml"sv, 0, "text/xml"},
};

}  // namespace

std::string request_path(std::string_view url, std::string_view origin) {
  // Cut before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  if (url.substr(0, origin.size()) == origin && (url.size() == origin.size() || url[origin.size()] == '/'))
    path = url.substr(origin.size());
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Escapes are undone first because one character can span several: "%C3%A9" is a single UTF-8
  // character.
  std::string decoded = utf8::decode_lossy(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // Skipping these parts makes "a//./b" and "/a/b/" both give "/a/b".
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::optional<std::string_view> sniff_mime(std::span<const std::uint8_t> bytes) {
  for (const auto& s : kSignatures)
    if (starts_with(bytes, s.magic, s.offset)) return s.mime;
  if (is_html(bytes)) return "text/html";
  return std::nullopt;
}

std::string_view mime_type(std::string_view path, std::span<const std::uint8_t> bytes) {
  // An SVG file may open with "<?xml", which the signatures would report as "text/xml", so its
  // extension decides.
  if (!ends_with(path, ".svg")) {
    if (auto sniffed = sniff_mime(bytes); sniffed && *sniffed != "text/plain") return *sniffed;
  }
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  // Everything after the last dot counts, even across a "/": "v1.2/readme" gives "2/readme", which
  // is not in the map. The comparison is case-sensitive, so "CSS" ends as "text/html" too.
  std::string_view ext = path.substr(dot + 1);
  struct Ext {
    std::string_view ext, mime;
  };
  static constexpr std::array<Ext, 16> kMap = {{{"css", "text/css"},
                                                {"less", "text/css"},
                                                {"sass", "text/css"},
                                                {"styl", "text/css"},
                                                {"csv", "text/csv"},
                                                {"html", "text/html"},
                                                {"ico", "image/vnd.microsoft.icon"},
                                                {"js", "text/javascript"},
                                                {"mjs", "text/javascript"},
                                                {"json", "application/json"},
                                                {"jsonld", "application/ld+json"},
                                                {"mp4", "video/mp4"},
                                                {"bin", "application/octet-stream"},
                                                {"rtf", "application/rtf"},
                                                {"svg", "image/svg+xml"},
                                                {"txt", "text/plain"}}};
  for (const auto& e : kMap)
    if (e.ext == ext) return e.mime;
  return "text/html";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view url, std::string_view origin) {
  std::string path = request_path(url, origin);
  // For "settings" the keys are "/settings", "/settings.html", "/settings/index.html" and last
  // "/index.html", so an unknown path gets the start page.
  const std::string candidates[] = {asset_key(path), asset_key(path + ".html"), asset_key(path + "/index.html"),
                                    "/index.html"};
  for (const auto& key : candidates) {
    auto bytes = table.get(key);
    // A stream that fails to decompress counts as a miss too, and the next key is tried.
    if (!bytes) continue;
    ServedAsset served;
    served.key = key;
    if (ends_with(key, ".html") &&
        !utf8::is_valid(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
      std::string text =
          utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      bytes->assign(text.begin(), text.end());
    }
    // Takes the requested path, not the matched key, and must read the bytes before the move below
    // empties them.
    served.mime = std::string(mime_type(path, *bytes));
    served.body = std::move(*bytes);
    return served;
  }
  return std::nullopt;
}

}  // namespace orbin::config
