/*
 * Checks Url::parse against the conformance cases in urltestdata.json, against hand-written
 * tables, and against Node's URL for 4000 generated inputs. The first and the last share one path:
 * components() parses an input with its optional base and turns the outcome into a JSON object
 * that is compared whole, so a failed parse and a wrong field show up in the same way. The tables
 * cover what that comparison leaves out, such as the kind of host and the exact error text. The
 * Node run is skipped where node is not installed.
 */
#include "text/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/json.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;

// The components a browser's URL object shows, or "failure".
Json components(std::string_view input, const std::optional<std::string>& base_text) {
  // Holds the parsed base for the whole function, because Url::parse below takes it by pointer; an
  // empty optional becomes a null pointer, meaning no base.
  std::optional<Url> base;
  if (base_text) {
    auto parsed_base = Url::parse(*base_text);
    if (!parsed_base) return Json{{"failure", true}};
    base = std::move(*parsed_base);
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (!url) return Json{{"failure", true}};
  return Json{{"href", url->href()},         {"protocol", url->protocol()},  {"username", url->username()},
              {"password", url->password()}, {"host", url->host_and_port()}, {"hostname", url->hostname()},
              {"port", url->port_text()},    {"pathname", url->pathname()},  {"search", url->search()},
              {"hash", url->hash()}};
}

// Copies just the ten fields components() builds, since a test case also carries its input and
// base, which would make the two objects differ. A missing field throws out of at() instead of
// passing as null.
Json expected_components(const Json& test) {
  if (test.value("failure", false)) return Json{{"failure", true}};
  Json out;
  for (const char* key :
       {"href", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash"})
    out[key] = test.at(key);
  return out;
}

std::optional<std::string> base_of(const Json& test) {
  auto it = test.find("base");
  if (it == test.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// The suite's JSON holds lone surrogates, which a URL object sees as U+FFFD; the JSON reader
// refuses them, so they are replaced before reading.
std::string replace_lone_surrogates(const std::string& text) {
  const auto surrogate_at = [&](std::size_t i, unsigned lo, unsigned hi) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    unsigned value = std::stoul(text.substr(i + 2, 4), nullptr, 16);
    return value >= lo && value <= hi;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A high half directly followed by a low half is a proper pair and is copied whole. Its two
    // escapes take 12 characters: 11 are added here and the loop's ++i adds the last.
    if (surrogate_at(i, 0xD800, 0xDBFF) && surrogate_at(i + 6, 0xDC00, 0xDFFF)) {
      out += text.substr(i, 12);
      i += 11;
    } else if (surrogate_at(i, 0xD800, 0xDFFF)) {
      // The replacement is again a six-character escape, so the text stays JSON; 5 plus the loop's
      // step passes the old one.
      out += "\\uFFFD";
      i += 5;
    } else {
      out += text.substr(i, 2);
      ++i;
    }
  }
  return out;
}

TEST(UrlConformance, AgreesWithTheStandardsTestSuite) {
  std::ifstream in(fs::path(build_paths::testdata_dir) / "urltestdata.json");
  ASSERT_TRUE(in) << "missing " << build_paths::testdata_dir;
  std::stringstream raw;
  raw << in.rdbuf();
  Json cases = Json::parse(replace_lone_surrogates(raw.str()));
  int checked = 0;
  for (const Json& test : cases) {
    if (!test.is_object()) continue;  // comment lines
    const auto input = test.at("input").get<std::string>();
    EXPECT_EQ(components(input, base_of(test)), expected_components(test))
        << "input: " << input << " base: " << base_of(test).value_or("(none)");
    ++checked;
  }
  // Without this, a file with few or no cases would pass with next to nothing checked.
  EXPECT_GT(checked, 500);
}

struct HostCase {
  std::string input;
  std::string href;
};

TEST(UrlHosts, NormalisesNumberFormsAndAddresses) {
  // An IPv4 host may have fewer than four parts, each decimal, octal after 0 or hex after 0x, and
  // the last part fills the bytes left. So 2130706433 is 127 * 16777216 + 1, and in 0x7f.1 the 1
  // fills three bytes: both give 127.0.0.1. In IPv6 just the longest run of zeros is shortened, so
  // 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3. Port 80 is dropped as the default for http.
  const std::vector<HostCase> cases = {
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7F000001/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"HTTP://EXAMPLE.com:80/a/../b", "http://example.com/b"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0::0:2:3:4:5]/", "http://[1::2:3:4:5]/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://日本.jp/", "http://xn--wgv71a.jp/"},
      {"http://%41.com/", "http://a.com/"},
      {"file://localhost/etc", "file:///etc"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(UrlHosts, ClassifiesHostKinds) {
  auto v4 = Url::parse("http://10.1/");
  ASSERT_TRUE(v4 && v4->host() && v4->host()->ipv4());
  EXPECT_EQ(v4->host()->ipv4()->octets(), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));

  auto mapped = Url::parse("http://[::ffff:169.254.169.254]/");
  ASSERT_TRUE(mapped && mapped->host() && mapped->host()->ipv6());
  ASSERT_TRUE(mapped->host()->ipv6()->mapped_ipv4());
  EXPECT_EQ(mapped->host()->ipv6()->mapped_ipv4()->octets(), (std::array<std::uint8_t, 4>{169, 254, 169, 254}));
  auto plain_v6 = Url::parse("http://[::1]/");
  EXPECT_FALSE(plain_v6->host()->ipv6()->mapped_ipv4());

  auto domain = Url::parse("http://Example.ORG/");
  ASSERT_TRUE(domain->host()->domain());
  EXPECT_EQ(domain->host()->domain()->name, "example.org");

  auto opaque = Url::parse("git://Host.example/x");
  ASSERT_TRUE(opaque);
  // git is not one of the standard's special schemes, so its host is kept as written: the capital
  // stays, and host() holds no domain.
  EXPECT_EQ(opaque->hostname(), "Host.example");
  EXPECT_FALSE(opaque->host()->domain());
}

TEST(UrlErrors, NameTheFault) {
  // The messages are compared in full, so rewording one breaks this table. Several numbers sit
  // just past a limit: 65536 is one more than the largest port, and 4294967296, 2 to the 32nd, one
  // more than the largest address. 09 fails because its leading 0 makes it octal, where 9 is no
  // digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "credentials without a host"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address: more than four parts"},
      {"http://256.0.0.1/", "invalid IPv4 address: a part is out of range"},
      {"http://4294967296/", "invalid IPv4 address: the last part is out of range"},
      {"http://09.1/", "invalid IPv4 address: a part is not a number"},
      {"http://a<b/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"foo://a b/", "invalid host character"},
  };
  for (const auto& [input, message] : cases) {
    auto url = Url::parse(input);
    ASSERT_FALSE(url) << input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), message) << input;
  }
}

// Where the Node release on this machine departs from the standard, the standard's answer holds;
// these inputs are kept out of the generated set below.
TEST(UrlRelative, FollowsTheStandardWhereNodeDeparts) {
  auto dotdot = Url::parse("foo://h/..");
  ASSERT_TRUE(dotdot);
  EXPECT_EQ(dotdot->href(), "foo://h/");
  auto opaque_base = Url::parse("mailto:x@y");
  ASSERT_TRUE(opaque_base);
  // mailto:x@y has an opaque path, which a relative path cannot be resolved against. A reference
  // that is nothing but a fragment is accepted: it is added to the base, its blank written as %20.
  auto path_against_opaque = Url::parse("/a#b", &*opaque_base);
  ASSERT_FALSE(path_against_opaque);
  EXPECT_EQ(path_against_opaque.error(), "relative URL without a base");
  auto fragment_against_opaque = Url::parse("#b c", &*opaque_base);
  ASSERT_TRUE(fragment_against_opaque);
  EXPECT_EQ(fragment_against_opaque->href(), "mailto:x@y#b%20c");
}

TEST(UrlSchemes, LowerCasesAndKeepsWindowsDrivesAsSchemes) {
  auto upper = Url::parse("HTTPS://example.com");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->scheme(), "https");
  // A single letter before a colon is a valid scheme. A backslash counts as a slash just for
  // special schemes, so what follows c: has no leading slash and becomes an opaque path.
  auto drive = Url::parse("C:\\repo");
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->scheme(), "c");
  EXPECT_TRUE(drive->has_opaque_path());
  // An @ cannot stand in a scheme, so the text before the colon is none, and without a base the
  // input fails.
  auto scp_like = Url::parse("git@github.com:owner/repo.git");
  EXPECT_FALSE(scp_like);
}

// ---- differential run against Node's URL over generated inputs -------------------------------

std::vector<std::pair<std::string, std::optional<std::string>>> generated_inputs(std::size_t count) {
  // Each list offers one part of a URL, valid spellings mixed with broken ones. An entry repeated
  // in a list is picked more often: the empty text fills three of the nine places in userinfo, so
  // it comes up about a third of the time.
  static const std::vector<std::string> schemes = {
      "http:", "HTTPS:", "file:", "ws:", "wss:", "ftp:", "foo:", "git:", "mailto:", "", "data:", "h\ttp:", "a+b-c.d:"};
  static const std::vector<std::string> slashes = {"//", "/", "", "\\\\", "///", "/\\", "\\"};
  static const std::vector<std::string> userinfo = {"", "", "", "user@", "user:pa ss@", ":@", "a@b@", "ü:%zz@", "@"};
  static const std::vector<std::string> hosts = {"example.com",
                                                 "EXAMPLE.com",
                                                 "127.1",
                                                 "0x7f.1",
                                                 "2130706433",
                                                 "0177.0.0.01",
                                                 "[::1]",
                                                 "[::ffff:127.0.0.1]",
                                                 "[1:2:3:4:5:6:7:8]",
                                                 "[::]",
                                                 "[1::]",
                                                 "[::1.2.3.4]",
                                                 "[0:0::0:0:1]",
                                                 "xn--nxasmq6b",
                                                 "faß.de",
                                                 "ﬁ.com",
                                                 "%41.com",
                                                 "a..b",
                                                 "1.2.3.4.5",
                                                 "0x100000000",
                                                 "09.1",
                                                 "日本.jp",
                                                 "a b",
                                                 "%zz",
                                                 "localhost",
                                                 "10.0.0.1.",
                                                 "0x",
                                                 "1.0x",
                                                 "Ⅷ.com",
                                                 "a\u200db.com",
                                                 "münchen.DE",
                                                 "xn--",
                                                 "-a-.com",
                                                 "a_b",
                                                 "*.x",
                                                 "%2e.com",
                                                 "[v1.x]",
                                                 "255.255.255.255",
                                                 "0.0.0.0",
                                                 "[::ffff:a9fe:a9fe]",
                                                 "169.254.169.254",
                                                 "host:",
                                                 "ex%61mple.org",
                                                 "\u00ad.com",
                                                 "%ef%bc%a1.com",
                                                 "a.b.c.d.e.f",
                                                 "C|",
                                                 "c:",
                                                 "1.2.3.09",
                                                 "4294967295",
                                                 "0xffffffff",
                                                 "00000000000000000000000001"};
  static const std::vector<std::string> ports = {"",       "",  "",   ":80",  ":0080", ":65535",
                                                 ":65536", ":", ":a", ":443", ":21",   ":00000000000000000000081"};
  static const std::vector<std::string> paths = {
      "",      "/",    "/a/./b/../c", "/%2e%2E/x", "/ä",    "/a b",   "/C:/..", "/c|/x", "|",    "\\x\\y",       "/./",
      "/a/..", "/%2e", "/{}`^",       "/a?b",      "/\"<>", "/.%2E/", "//x",    "/a\\b", "/%00", "/\u0001\u007f"};
  static const std::vector<std::string> queries = {"",   "",  "?a=b c", "?'\"<>",   "?%zz",
                                                   "?ü", "?", "?#",     "?a=1&b=2", "?`{}"};
  static const std::vector<std::string> fragments = {"", "", "#x y", "#`", "#", "#ü\"<>", "##", "#%zz"};
  // The standard trims control characters and blanks from both ends of the input, which is where
  // these go.
  static const std::vector<std::string> wrappers = {"", "", "", " ", "\t", "\n", "\u0001"};
  static const std::vector<std::optional<std::string>> bases = {
      std::nullopt,     std::nullopt,  "http://example.org/foo/bar?q#f",
      "file:///C:/a/b", "foo://h/p/q", "https://u:p@h.test:8080/d/e"};
  // A fixed seed keeps a failure repeatable with the same build. Across compilers the inputs may
  // differ, since the picks joined by + may be evaluated in another order.
  std::mt19937 random(20240611);
  const auto pick = [&](const auto& list) -> const auto& { return list[random() % list.size()]; };
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The full form is built for each i, and the two rules below can both change it: input 10
    // becomes a relative reference that also gets stray delimiters, because 10 % 5 is 0 and 10 % 3
    // is 1.
    std::string s = pick(wrappers) + pick(schemes) + pick(slashes) + pick(userinfo) + pick(hosts) + pick(ports) +
                    pick(paths) + pick(queries) + pick(fragments) + pick(wrappers);
    // Some inputs are relative references only.
    if (i % 5 == 0) s = pick(paths) + pick(queries) + pick(fragments);
    // And some have stray delimiters dropped in at random places.
    if (i % 3 == 1) {
      static const std::vector<std::string> stray = {"/", "\\", "?", "#",  "@", ":",   "[",  "]",  "%", ".",
                                                     "0", "x",  " ", "\t", "ü", "%2e", "..", "0x", "|"};
      // One to three insertions, each into the text as the one before left it. The position may
      // equal s.size(), which appends.
      for (unsigned n = 1 + random() % 3; n > 0; --n) {
        // Insert at a byte that does not continue a UTF-8 sequence, so the text stays UTF-8.
        std::size_t at = random() % (s.size() + 1);
        while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
        s.insert(at, pick(stray));
      }
    }
    out.emplace_back(std::move(s), pick(bases));
  }
  return out;
}

bool have_node() { return std::system("command -v node >/dev/null 2>&1") == 0; }

TEST(UrlDifferential, AgreesWithNodeOnGeneratedInputs) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  auto inputs = generated_inputs(4000);
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  Json cases = Json::array();
  // Null stands for no base, and the script then calls the URL constructor with one argument.
  for (const auto& [input, base] : inputs) cases.push_back({{"input", input}, {"base", base ? Json(*base) : Json()}});
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // node starts; the same goes for run.js.
  std::ofstream(dir / "in.json") << cases.dump();
  std::ofstream(dir / "run.js") << R"(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const keys = ['href','protocol','username','password','host','hostname','port','pathname','search','hash'];
const out = cases.map(c => {
  try {
    const u = c.base === null ? new URL(c.input) : new URL(c.input, c.base);
    const r = {};
    for (const k of keys) r[k] = u[k];
    return r;
  } catch (e) { return {failure: true}; }
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)";
  // One node process takes the whole set, which spares a start for each of the 4000. The quotes
  // keep blanks in the temporary folder's path from splitting it.
  std::string command = "node '" + (dir / "run.js").string() + "' '" + (dir / "in.json").string() + "' '" +
                        (dir / "out.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream result_file(dir / "out.json");
  Json results = Json::parse(result_file);
  // Results are matched to inputs by position, which needs one result for each input.
  ASSERT_EQ(results.size(), inputs.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Json ours = components(inputs[i].first, inputs[i].second);
    if (ours == results[i]) continue;
    ++mismatches;
    ADD_FAILURE() << "input: " << Json(inputs[i].first).dump() << " base: " << inputs[i].second.value_or("(none)")
                  << "\n ours: " << ours.value("href", "FAIL") << "\n node: " << results[i].value("href", "FAIL");
    // Stops at the 201st mismatch, as a single parser fault can spoil a large share of the inputs.
    if (mismatches > 200) break;
  }
}

}  // namespace
}  // namespace orbin
