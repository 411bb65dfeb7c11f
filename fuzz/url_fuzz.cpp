// The URL parser over arbitrary text (a base on the first line, the input after it): parsing
// never fails unsafely, and a parsed URL's serialisation parses back to itself.
#include <cstdlib>
#include <string_view>

#include "text/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view base_text, input = text;
  if (auto newline = text.find('\n'); newline != std::string_view::npos) {
    base_text = text.substr(0, newline);
    input = text.substr(newline + 1);
  }
  auto base = orbin::Url::parse(base_text);
  auto url = orbin::Url::parse(input, base ? &*base : nullptr);
  if (!url) return 0;
  std::string href = url->href();
  auto again = orbin::Url::parse(href);
  if (!again || again->href() != href) std::abort();
  (void)url->host_and_port(), (void)url->pathname(), (void)url->search(), (void)url->hash();
  return 0;
}
