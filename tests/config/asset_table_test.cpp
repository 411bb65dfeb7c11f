// The embedded front end: the generator's round trip over the real files, and the rules by
// which requests to the application's origin are answered.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/asset_serving.hpp"
#include "config/assets.hpp"
#include "support/build_paths.hpp"

namespace orbin::config {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string instead of an error, so a lost file shows up
// as a content mismatch in the caller.
std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The fixture table embeds the product folder with the test fixtures laid over it.
std::map<std::string, fs::path> source_files() {
  // Keys take the form the table uses: a leading "/" and then the path relative to its root with
  // forward slashes, so <root>/assets/a b.js becomes "/assets/a b.js".
  std::map<std::string, fs::path> files;
  // The order of the two roots matters. The assignment below overwrites, so a fixture with the
  // same relative path as a product file replaces it, which is how the fixtures come to lie over
  // the front end. Swapping the roots would compare the table with the wrong file.
  for (fs::path root :
       {fs::path(build_paths::frontend_dir), fs::path(build_paths::source_dir) / "tests/shell/fixtures"})
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files["/" + e.path().lexically_relative(root).generic_string()] = e.path();
  return files;
}

TEST(AssetTable, EveryFileRoundTripsUnderItsKey) {
  const AssetTable& table = embedded_assets();
  auto files = source_files();
  // Equal counts, together with the loop finding every source key, rule out an extra entry in the
  // table that no file on disk accounts for.
  ASSERT_EQ(table.size(), files.size());
  for (const auto& [key, path] : files) {
    auto bytes = table.get(key);
    // Asserted, not expected, because the next line dereferences the result.
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(as_text(*bytes), read_file_bytes(path)) << key;
  }
  std::vector<std::string_view> keys;
  for (const auto& e : table.entries()) keys.push_back(e.key);
  // Keys compare byte by byte, so upper case sorts before lower case.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(AssetTable, LookupIsExactAndCaseSensitive) {
  const AssetTable& table = embedded_assets();
  EXPECT_TRUE(table.get("/index.html"));
  // Each miss is close to a real key: no leading slash, another case, a trailing slash, a
  // shortened name, a doubled slash, and the empty string. The table does no clean-up of its own;
  // turning a request into this exact form is the work of request_path and asset_key.
  for (auto miss : {"index.html", "/Index.html", "/index.html/", "/index.htm", "//index.html", ""})
    EXPECT_FALSE(table.get(miss)) << miss;
}

TEST(AssetTable, IdenticalFilesShareOneStream) {
  const AssetTable& table = embedded_assets();
  // Maps each key to the offset and length of its compressed stream. Two keys with the same pair
  // point at the same stored bytes.
  std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& e : table.entries()) ranges[e.key] = {e.offset, e.length};
  EXPECT_EQ(ranges.at("/fonts/one.ttf"), ranges.at("/fonts/two.ttf"));
  EXPECT_NE(ranges.at("/about.html"), ranges.at("/webview-pre/index.html"));
  std::size_t visited = 0;
  // The callback receives the stream as stored, so its size is compared with the entry's length
  // and not with the size of the file. An unknown key would make at() throw, and the counter
  // catches entries that iterate passes over.
  table.iterate([&](std::string_view key, std::span<const std::uint8_t> compressed) {
    ++visited;
    EXPECT_EQ(compressed.size(), ranges.at(key).second);
  });
  EXPECT_EQ(visited, table.size());
}

TEST(AssetTable, ScriptHashesMatchAnIndependentDigest) {
  const AssetTable& table = embedded_assets();
  auto files = source_files();
  std::size_t scripts = 0;
  // The comparison adds 0 or 1, so this counts the files whose extension is exactly ".js"; an .mjs
  // file would not add to the expected number of hashes.
  for (const auto& [key, path] : files) scripts += path.extension() == ".js";
  auto hashes = table.hashes("/index.html");
  EXPECT_EQ(hashes.size(), scripts);
  // 53 characters are the opening quote, the 7 of "sha256-", the 44 that base64 needs for a
  // 32-byte digest, and the closing quote.
  for (auto h : hashes) EXPECT_EQ(h.size(), 53u) << h;

  // The CR LF script, hashed by the system's own tools after its line ends became LF.
  std::string command =
      "tr -d '\\r' < '" + files.at("/fixture/crlf.js").string() + "' | openssl dgst -sha256 -binary | base64";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  char line[128] = {};
  // popen succeeds even when a program inside the pipeline cannot run. In that case base64 gets no
  // input and prints nothing, fgets returns null, and the test stops here instead of comparing
  // with an empty digest.
  ASSERT_TRUE(fgets(line, sizeof line, pipe));
  pclose(pipe);
  // base64 ends its output with a newline, which has to go before the closing quote is added or
  // the text could not match.
  std::string expected = "'sha256-" + std::string(line, strcspn(line, "\n")) + "'";
  EXPECT_NE(std::find(hashes.begin(), hashes.end(), expected), hashes.end()) << expected;
}

TEST(AssetTable, CorruptStreamIsAMiss) {
  static const std::uint8_t blob[] = {0x1b, 0x03, 0x00, 0xf8, 0xa5, 0x40};  // truncated stream
  // The entry covers the whole blob from offset 0, so its range is valid and the lookup can fail
  // only when the stream is decompressed.
  static const AssetEntry entries[] = {{"/index.html", 0, sizeof blob}};
  AssetTable broken(entries, blob, {});
  EXPECT_FALSE(broken.get("/index.html"));
  // The address leads to "/index.html", which is also the start page used as the last resort. With
  // that one entry unreadable there is nothing left to serve, so the result is empty.
  EXPECT_FALSE(serve_asset(broken, "orbin://localhost/"));
}

TEST(AssetServing, RequestPathAndKey) {
  struct Case {
    const char* url;
    const char* path;
    const char* key;
  };
  // request_path cuts the query and fragment, decodes percent escapes and trims one slash at each
  // end; asset_key then splits the result into segments. A backslash survives the first step and
  // separates in the second. A "." segment is dropped but ".." is kept as an ordinary name, so it
  // climbs nowhere. A stray "%" stays as it is, and a byte that is not UTF-8 becomes U+FFFD, the
  // three bytes EF BF BD.
  const Case cases[] = {
      {"orbin://localhost", "index.html", "/index.html"},
      {"orbin://localhost/", "index.html", "/index.html"},
      {"orbin://localhost/?folder=file%3A%2F%2F%2Ftmp", "index.html", "/index.html"},
      {"orbin://localhost/#x", "index.html", "/index.html"},
      {"orbin://localhost/about", "about", "/about"},
      {"orbin://localhost/webview-pre/", "webview-pre", "/webview-pre"},
      {"orbin://localhost/assets/a%20b.js", "assets/a b.js", "/assets/a b.js"},
      {"orbin://localhost/%61bout.html", "about.html", "/about.html"},
      {"orbin://localhost/a%3Fb", "a?b", "/a?b"},  // decoded after the cut
      {"orbin://localhost/a%2Fb", "a/b", "/a/b"},  // a decoded "/" separates
      {"orbin://localhost/a?b=%2F", "a", "/a"},
      {"orbin://localhost/a\\b", "a\\b", "/a/b"},
      {"orbin://localhost//a//./b/", "/a//./b", "/a/b"},  // one "/" dropped, empties vanish
      {"orbin://localhost/a/../index.html", "a/../index.html", "/a/../index.html"},
      {"orbin://localhost/%2e%2e/index.html", "../index.html", "/../index.html"},
      {"orbin://localhost/%FF.js", "\xEF\xBF\xBD.js", "/\xEF\xBF\xBD.js"},
      {"orbin://localhost/100%", "100%", "/100%"},
      {"orbin://localhostx/about", "index.html", "/index.html"},  // another host is outside the origin
      {"https://example.com/about", "index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_path(c.url), c.path) << c.url;
    EXPECT_EQ(asset_key(request_path(c.url)), c.key) << c.url;
  }
}

TEST(AssetServing, MimeTypes) {
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  using namespace std::string_view_literals;
  struct Case {
    std::string_view path, content, mime;
  };
  // The content is looked at before the extension, except for .svg, and an unknown or absent
  // extension gives text/html. Samples holding a zero byte need the sv suffix, since a plain
  // literal would end at the first zero. The wasm literal is split after "\x00" because the "a" of
  // "asm" would otherwise be read as another hex digit.
  const Case cases[] = {
      {"a.js", "export const x = 1;", "text/javascript"},
      {"a.mjs", "import x from './y.js';", "text/javascript"},
      {"a.css", "body { color: red }", "text/css"},
      {"a.less", "@x: 1;", "text/css"},
      {"a.json", "{\"a\": 1}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.csv", "a,b", "text/csv"},
      {"a.txt", "plain", "text/plain"},
      {"a.ico", "x", "image/vnd.microsoft.icon"},
      {"a.bin", "x", "application/octet-stream"},
      {"a.rtf", "x", "application/rtf"},
      {"a.mp4", "x", "video/mp4"},
      {"a.map", "{}", "text/html"},
      {"LICENSE", "MIT", "text/html"},
      {"a.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"a.svg", "<?xml version='1.0'?><svg/>", "image/svg+xml"},  // no sniffing for .svg
      {"a.ttf", "\x00\x01\x00\x00\x00\x10"sv, "application/font-sfnt"},
      {"font.bin", "OTTO\x00\x01"sv, "application/font-sfnt"},
      {"onig.wasm",
       "\x00"
       "asm\x01\x00\x00\x00"sv,
       "application/wasm"},
      {"x.png", "\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"missing.js", "<!DOCTYPE html><html>", "text/html"},  // the start page stands in
      {"a.js", "  \n<!doctype HTML>", "text/html"},
      {"a.js", "<html>", "text/html"},
      {"a.js", "<pre>", "text/javascript"},  // a signature needs a space or ">" after it
      {"a.js", "<p class=x>", "text/html"},
      {"a.js", "<!--x-->", "text/javascript"},
      {"a.js", "<b ", "text/html"},
      {"a.js", "<br>", "text/html"},
      {"a.json", "<?xml version='1.0'?>", "text/xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path, bytes(c.content)), c.mime) << c.path << " " << c.content;
  // Script, JSON and style text carry no signature, so sniffing returns nothing and the extension
  // decides.
  EXPECT_FALSE(sniff_mime(bytes("const x = 1;")));
  EXPECT_FALSE(sniff_mime(bytes("{\"x\": 1}")));
  EXPECT_FALSE(sniff_mime(bytes("body{}")));
}

TEST(AssetServing, ServesTheFixturesByTheFourLookups) {
  const AssetTable& table = embedded_assets();
  struct Case {
    const char* url;
    const char* key;
    const char* mime;
  };
  // The lookups are the key itself, the key with ".html", the key with "/index.html", and finally
  // the start page. "/About.html" ends at the start page because keys are case-sensitive, and the
  // ".." addresses do because no key contains such a segment. missing.js is reported as text/html
  // since the type is taken from the bytes actually served.
  const Case cases[] = {
      {"orbin://localhost/", "/index.html", "text/html"},
      {"orbin://localhost/about", "/about.html", "text/html"},
      {"orbin://localhost/webview-pre", "/webview-pre/index.html", "text/html"},
      {"orbin://localhost/webview-pre/?x=1", "/webview-pre/index.html", "text/html"},
      {"orbin://localhost/assets/a%20b.js", "/assets/a b.js", "text/javascript"},
      {"orbin://localhost/fonts/one.ttf", "/fonts/one.ttf", "application/font-sfnt"},
      {"orbin://localhost/onig.wasm", "/onig.wasm", "application/wasm"},
      {"orbin://localhost/fixture/icon.svg", "/fixture/icon.svg", "image/svg+xml"},
      {"orbin://localhost/fixture/LICENSE", "/fixture/LICENSE", "text/html"},
      {"orbin://localhost/fixture/data.json", "/fixture/data.json", "application/json"},
      {"orbin://localhost/assets/missing.js", "/index.html", "text/html"},
      {"orbin://localhost/About.html", "/index.html", "text/html"},
      {"orbin://localhost/fixture/../about.html", "/index.html", "text/html"},
      {"orbin://localhost/..%2F..%2Fetc%2Fpasswd", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(table, c.url);
    ASSERT_TRUE(served) << c.url;
    EXPECT_EQ(served->key, c.key) << c.url;
    EXPECT_EQ(served->mime, c.mime) << c.url;
    // Comparing with the table's own bytes is enough here, as the round-trip test ties those to
    // the files on disk.
    EXPECT_EQ(served->body, *table.get(c.key)) << c.url;
  }
}

}  // namespace
}  // namespace orbin::config
