#pragma once
// How a request to the application's origin is answered from the asset table: the path rules,
// the four look-ups and the MIME type. Pure functions; the shell only moves bytes.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/assets.hpp"
#include "core/bytes.hpp"

namespace orbin::config {

// The application's origin, as pages see it in `location.origin`.
inline constexpr std::string_view kAppScheme = "orbin";
inline constexpr std::string_view kAppOrigin = "orbin://localhost";

// The request path of an address: cut at "?"/"#", origin removed (an address outside
// `origin` gives ""), one trailing "/" dropped, percent-decoded (non-UTF-8 replaced), empty
// made "index.html", one leading "/" dropped.
std::string request_path(std::string_view url, std::string_view origin = kAppOrigin);

// "/" + the path's components, "\" separating too; empty and "." components vanish, ".."
// stays (so it never matches a stored key).
std::string asset_key(std::string_view path);

// The MIME type of a file by its content signature; none when no signature is known (text
// files have none).
std::optional<std::string_view> sniff_mime(std::span<const std::uint8_t> bytes);

// The content signature unless the path ends in ".svg" (a "text/plain" result is passed
// over), else the extension map, else "text/html".
std::string_view mime_type(std::string_view path, std::span<const std::uint8_t> bytes);

struct ServedAsset {
  std::string key;  // the key that matched
  std::string mime;
  Bytes body;
};

// The answer to one request; none only when even "/index.html" is missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view url,
                                       std::string_view origin = kAppOrigin);

}  // namespace orbin::config
