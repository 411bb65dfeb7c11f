/*
 * Tests outgoing HTTP in stages: first the URL and header checks as plain text, then the choice of
 * a proxy from environment variables, then requests over real sockets. One fixture uses the local
 * server as the origin, reached as localhost. The other has it play the HTTP proxy, so requests
 * for public hosts end at the local server, which records them. Both pass their own environment
 * object in the options. Checks look at what the server received as well as at the answer, and the
 * last test runs the command through the tool itself.
 */
#include "commands/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "config/app_context.hpp"
#include "core/json.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/invoke.hpp"
#include "text/unicode.hpp"

namespace orbin {
namespace {

using ::testing::HasSubstr;
using testing::HttpConnection;
using testing::HttpTestRequest;
using ::testing::StartsWith;
using testing::TestHttpServer;

// ---- the guard ------------------------------------------------------------------------------

struct GuardCase {
  std::string url;
  std::string expected;  // the refusal, or the normalised URL that passes
};

TEST(FetchGuard, RefusesEveryBlockedClassAndPassesTheRest) {
  const std::string loopback = "requests to loopback/unspecified addresses are blocked";
  const std::string metadata = "requests to metadata endpoints are blocked";
  const std::string internal = "requests to private/link-local addresses are blocked";
  const std::vector<GuardCase> cases = {
      {"not a url", "invalid URL"},
      {"http://[::1", "invalid URL"},
      {"file:///etc/passwd", "blocked scheme: file"},
      {"FTP://example.com/", "blocked scheme: ftp"},
      {"javascript:alert(1)", "blocked scheme: javascript"},
      {"HTTP://Example.COM", "http://example.com/"},
      {"http://127.0.0.1/", loopback},
      {"http://127.0.0.2/", loopback},
      {"http://127.255.255.255:8080/", loopback},
      {"http://0.0.0.0/", loopback},
      {"http://[::1]/", loopback},
      {"http://[::]/", loopback},
      {"http://[0:0:0:0:0:0:0:1]/", loopback},
      {"http://2130706433/", loopback},
      {"http://0x7f.1/", loopback},
      {"http://127.1/", loopback},
      {"http://0177.0.0.1/", loopback},
      {"http://0/", loopback},
      {"http://[::ffff:127.0.0.1]/", loopback},
      {"http://169.254.169.254/latest/meta-data/", metadata},
      {"http://0xa9fea9fe/", metadata},
      {"http://[::ffff:169.254.169.254]/", metadata},
      {"http://[::ffff:a9fe:a9fe]/", metadata},
      {"http://169.254.1.1/", internal},
      {"http://10.0.0.1/", internal},
      {"http://10.255.255.255/", internal},
      {"http://172.16.0.1/", internal},
      {"http://172.31.255.255/", internal},
      {"http://192.168.1.1/", internal},
      {"http://[::ffff:10.1.2.3]/", internal},
      {"http://0.0.0.1/", "http://0.0.0.1/"},
      {"http://172.15.0.1/", "http://172.15.0.1/"},
      {"http://172.32.0.1/", "http://172.32.0.1/"},
      {"http://192.169.0.1/", "http://192.169.0.1/"},
      {"http://11.0.0.1/", "http://11.0.0.1/"},
      {"http://localhost:8080/x", "http://localhost:8080/x"},
      {"http://[fd00::1]/", "http://[fd00::1]/"},
      {"http://[fe80::1]/", "http://[fe80::1]/"},
      {"http://[::2]/", "http://[::2]/"},
      {"https://open-vsx.org/api/a b", "https://open-vsx.org/api/a%20b"},
  };
  for (const auto& c : cases) {
    auto url = net::validate_fetch_url(c.url);
    // One column serves both outcomes, so a URL that passes when it should be refused shows up as
    // a mismatch with its href in the message.
    EXPECT_EQ(url ? url->href() : url.error(), c.expected) << c.url;
  }
}

// A host matches when it equals a listed name or ends in a dot and that name. "a.b.github.com"
// therefore passes, while "evilgithub.com" lacks the dot and "github.com.evil.example" has the
// name in the wrong place. A trailing dot makes a different host.
TEST(FetchGuard, ProxyAllowListMatchesHostsAndSubdomainsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://open-vsx.org/api", true},
      {"https://API.Open-VSX.org/x", true},
      {"https://a.b.github.com/", true},
      {"https://GITHUB.COM/", true},
      {"https://raw.githubusercontent.com/o/r/main/f", true},
      {"https://evilgithub.com/", false},
      {"https://github.com.evil.example/", false},
      {"https://example.com/", false},
      {"https://open-vsx.org.", false},
  };
  for (const auto& [text, allowed] : cases) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_proxy_host_allowed(*url), allowed) << text;
  }
  EXPECT_EQ(proxy_request("https://example.com/x", "GET", {}, std::nullopt).error(),
            "proxy requests to 'example.com' are not allowed");
  // This host is not on the allow-list either, yet the answer is the address guard's text, which
  // shows that the guard runs before the list.
  EXPECT_EQ(proxy_request("http://10.0.0.1/", "GET", {}, std::nullopt).error(),
            "requests to private/link-local addresses are blocked");
}

// A name must be a non-empty run of token characters. A value may be empty and may hold tabs and
// bytes above 0x7f, but no other control characters.
TEST(FetchGuard, HeadersMustBeTokensAndValuesFreeOfControls) {
  EXPECT_TRUE(net::check_header("X-Token", "a b\tc"));
  EXPECT_TRUE(net::check_header("X-Empty", ""));
  EXPECT_TRUE(net::check_header("x!#$%&'*+-.^_`|~1", "\xc3\xa4"));
  // A line break in a value would end the header and start a second one, so the whole value is
  // refused rather than trimmed.
  EXPECT_EQ(net::check_header("X-A", "a\r\nX-Injected: 1").error(), "invalid HTTP header value for X-A");
  // The length argument carries the text past its NUL; otherwise the value under test would be
  // just "a".
  EXPECT_EQ(net::check_header("X-A", std::string("a\0b", 3)).error(), "invalid HTTP header value for X-A");
  EXPECT_EQ(net::check_header("X-A", "a\x7f").error(), "invalid HTTP header value for X-A");
  EXPECT_EQ(net::check_header("Bad Name", "v").error(), "invalid HTTP header name \"Bad Name\"");
  EXPECT_EQ(net::check_header("", "v").error(), "invalid HTTP header name \"\"");
  EXPECT_EQ(net::check_header("X:Y", "v").error(), "invalid HTTP header name \"X:Y\"");
}

// ---- proxy settings ---------------------------------------------------------------------------

TEST(SystemProxy, EnvironmentVariablesBySchemeAndExemptions) {
  // The lower-case variable wins over the upper-case one, and the scheme's own variable over the
  // all-schemes one. An empty value counts as unset: with `http_proxy=` the lookup falls through
  // to `all_proxy`. HTTP_PROXY does not serve https URLs.
  struct Case {
    std::vector<std::string> env;
    std::string url;
    // Empty means the request goes out directly.
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {{}, "http://a.example/", std::nullopt},
      {{"HTTP_PROXY=http://up:1"}, "http://a.example/", "http://up:1"},
      {{"http_proxy=http://low:1", "HTTP_PROXY=http://up:1"}, "http://a.example/", "http://low:1"},
      {{"HTTP_PROXY=http://up:1"}, "https://a.example/", std::nullopt},
      {{"HTTPS_PROXY=http://s:1", "HTTP_PROXY=http://up:1"}, "https://a.example/", "http://s:1"},
      {{"ALL_PROXY=socks5://all:1"}, "https://a.example/", "socks5://all:1"},
      {{"all_proxy=http://all:1", "http_proxy="}, "http://a.example/", "http://all:1"},
      {{"HTTP_PROXY=http://up:1", "NO_PROXY=ample"}, "http://a.example/", "http://up:1"},
      {{"HTTP_PROXY=http://up:1", "NO_PROXY=x.test,a.example"}, "http://a.example/", std::nullopt},
      {{"HTTP_PROXY=http://up:1", "no_proxy=.example"}, "http://b.a.example/", std::nullopt},
      {{"HTTP_PROXY=http://up:1", "NO_PROXY=*"}, "http://a.example/", std::nullopt},
      {{"HTTP_PROXY=http://up:1", "NO_PROXY=10.0.0.0/8"}, "http://10.2.3.4/", std::nullopt},
      {{"HTTP_PROXY=http://up:1", "NO_PROXY=10.0.0.0/8"}, "http://11.2.3.4/", "http://up:1"},
      {{"HTTP_PROXY=http://up:1", "NO_PROXY=[::1], fd00::1"}, "http://[fd00::1]/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = testing::make_env(c.env);
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url);
    // The settings hold the address of `env`, so it has to stay alive for the whole call.
    EXPECT_EQ(net::proxy_for(*url, {&env, false}), c.proxy) << c.url << " with " << ::testing::PrintToString(c.env);
  }
}

// ---- requests against a local server -----------------------------------------------------------

// The loopback seam: the server is reached as "localhost", which the guard lets through and
// the connection check would otherwise stop.
net::ClientOptions local_options() {
  // Static because the returned options keep its address; an ordinary local would be gone by the
  // time a request reads it.
  static const platform::Environment no_proxy_env;
  net::ClientOptions options;
  options.allow_loopback_for_tests = true;
  options.proxy = {&no_proxy_env, false};
  return options;
}

// Answers by path: /r/N redirects N more times, /big declares a length past the cap, and so on.
void serve_paths(const HttpTestRequest& request, HttpConnection& conn, int port) {
  const std::string& path = request.target;
  if (path.starts_with("/r/")) {
    // "/r/2" leads to "/r/1" and then "/r/0", so N redirects make N + 1 requests.
    int left = std::stoi(path.substr(3));
    if (left == 0) return conn.respond(200, "done");
    // The relative target keeps the host the client used, localhost, so these hops are not refused
    // as "/to-loopback" is, which names 127.0.0.1.
    return conn.respond(302, "", {{"Location", "/r/" + std::to_string(left - 1)}});
  }
  if (path == "/to-loopback")
    return conn.respond(301, "", {{"Location", fmt::format("http://127.0.0.1:{}/r/0", port)}});
  if (path == "/to-metadata") return conn.respond(307, "", {{"Location", "http://[::ffff:169.254.169.254]/"}});
  if (path == "/to-file") return conn.respond(302, "", {{"Location", "file:///etc/passwd"}});
  if (path == "/declared-too-large") {
    // Declares 50 * 1024 * 1024 + 1 bytes and sends none, so a refusal that quotes this number can
    // only come from the header.
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 52428801\r\nConnection: close\r\n\r\n");
    return;
  }
  if (path == "/chunked-too-large") {
    conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    // Each chunk carries 1 MiB behind its size in hex, and 60 of them make 60 MiB. No length is
    // declared, so only counting the received bytes can stop the transfer.
    const std::string chunk(1 << 20, 'x');
    const std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    // Sending fails once the client has hung up, which is the expected way out of this loop.
    for (int i = 0; i < 60; ++i)
      if (!conn.send(framed)) return;
    conn.send("0\r\n\r\n");
    return;
  }
  if (path == "/exactly-the-cap") return conn.respond(200, std::string(net::kMaxResponseBytes, 'a'));
  if (path == "/missing") return conn.respond(404, "no such page");
  if (path == "/not-utf8") return conn.respond(200, "ab\xff\xfe");
  if (path == "/stall-headers") {
    // Far longer than the 400 ms the time-out test allows, so that test's client gives up before a
    // single header arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return;
  }
  if (path == "/stall-body") {
    // Delivers full headers but only 4 of the 100 promised bytes, which moves the time-out into
    // the reading of the body.
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nhalf");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return;
  }
  conn.respond(200, "hello");
}

// Each test gets a fresh server, so the list of recorded requests starts empty and can be counted
// exactly.
class FetchTest : public ::testing::Test {
 protected:
  // The port is read when a request arrives, not while the handler is being built, since the
  // server has no port before its constructor has run.
  TestHttpServer server{[this](const HttpTestRequest& r, HttpConnection& c) { serve_paths(r, c, server.port()); }};
};

TEST_F(FetchTest, FollowsFiveRedirectsAndRefusesTheSixth) {
  EXPECT_EQ(fetch_url_text(server.url("/r/5"), local_options()).value_or("error"), "done");
  // Five redirects and the final page make six requests. The count has to be taken before the next
  // fetch adds its own.
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(fetch_url_text(server.url("/r/6"), local_options()).error(), "fetch failed: too many redirects");
}

// "Orbin/" and the version the application's configuration states.
std::string our_user_agent() { return "Orbin/" + config::build_app_context().configuration.version.value(); }

// Covers both fetch functions: the text one makes two requests through its redirect and the byte
// one makes a single request.
TEST_F(FetchTest, RequestsNameTheEditorAsTheirClient) {
  ASSERT_TRUE(fetch_url_text(server.url("/r/1"), local_options()));
  ASSERT_TRUE(fetch_url(server.url("/r/0"), local_options()));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);  // the redirect's target too
  for (const auto& request : seen) EXPECT_EQ(request.header("User-Agent"), our_user_agent()) << request.target;
}

TEST_F(FetchTest, RedirectTargetsPassTheGuardAgain) {
  EXPECT_EQ(fetch_url_text(server.url("/to-loopback"), local_options()).error(),
            "fetch failed: redirect refused: requests to loopback/unspecified addresses are blocked");
  EXPECT_EQ(fetch_url(server.url("/to-metadata"), local_options()).error(),
            "fetch failed: redirect refused: requests to metadata endpoints are blocked");
  EXPECT_EQ(fetch_url(server.url("/to-file"), local_options()).error(),
            "fetch failed: redirect refused: blocked scheme: file");
}

TEST_F(FetchTest, BodiesAreCappedByDeclaredLengthAndByCount) {
  EXPECT_EQ(fetch_url(server.url("/declared-too-large"), local_options()).error(),
            "response too large: 52428801 bytes");

  auto streamed = fetch_url(server.url("/chunked-too-large"), local_options());
  ASSERT_FALSE(streamed);
  unsigned long long received = 0;
  // The reported count depends on how the data was split into reads, so the number is parsed out
  // and only has to exceed the cap. The test stops if parsing fails, since `received` would then
  // still be zero.
  ASSERT_EQ(std::sscanf(streamed.error().c_str(), "response too large: %llu bytes", &received), 1) << streamed.error();
  EXPECT_GT(received, net::kMaxResponseBytes);

  // The limit is inclusive: a body of exactly the cap is delivered whole.
  auto exact = fetch_url(server.url("/exactly-the-cap"), local_options());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), net::kMaxResponseBytes);
}

// An HTTP error status is not a failure, so the 404 page comes back as ordinary text. The byte
// function returns a body unchecked, while the text function names the first bad byte: after 'a'
// and 'b', 0xff is at index 2.
TEST_F(FetchTest, AnswersBodiesWhateverTheStatusAndChecksUtf8ForText) {
  EXPECT_EQ(fetch_url_text(server.url("/missing"), local_options()).value_or("error"), "no such page");
  auto bytes = fetch_url(server.url("/not-utf8"), local_options());
  ASSERT_TRUE(bytes);
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(*bytes, (Bytes{'a', 'b', 0xff, 0xfe}));
  EXPECT_EQ(fetch_url_text(server.url("/not-utf8"), local_options()).error(),
            "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST_F(FetchTest, HostNamesThatResolveToBlockedAddressesAreStoppedAtConnect) {
  // No options are passed, so the loopback exception is off. The name passes the URL guard, and
  // the refusal comes once its address is known.
  auto refused = fetch_url_text(server.url("/r/0"));
  ASSERT_FALSE(refused);
  // Only the start is compared because localhost may resolve to an IPv4 or an IPv6 address,
  // depending on the machine.
  EXPECT_THAT(
      refused.error(),
      StartsWith("fetch failed: requests to loopback/unspecified addresses are blocked (localhost resolves to "));
  // Confirms that the refusal came before any request was sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchTest, TimeOutsBeforeTheHeadersFailTheSendAndAfterThemTheRead) {
  auto options = local_options();
  // One limit for the whole request, well under the 1500 ms stalls. Whether the headers had
  // arrived when it runs out decides between "fetch failed" and "read failed".
  options.total_timeout = std::chrono::milliseconds(400);
  auto send = fetch_url_text(server.url("/stall-headers"), options);
  ASSERT_FALSE(send);
  EXPECT_THAT(send.error(), StartsWith("fetch failed: "));
  auto read = fetch_url_text(server.url("/stall-body"), options);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), StartsWith("read failed: "));
}

TEST(FetchFailures, ConnectionFailuresReadAsFetchFailures) {
  // A port nothing listens on: bind one, learn it, and close it again.
  int port;
  {
    TestHttpServer closed([](const HttpTestRequest&, HttpConnection&) {});
    port = closed.port();
  }
  // The loopback option is needed here: without it the address check would refuse first and no
  // connection would be tried.
  auto result = fetch_url(fmt::format("http://localhost:{}/", port), local_options());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("fetch failed: "));
}

// ---- the proxy through an HTTP proxy on 127.0.0.1 ------------------------------------------------

// The server plays the HTTP proxy: requests arrive with absolute targets for allowed hosts.
class ProxyRequestTest : public ::testing::Test {
 protected:
  // Members are built before the constructor's body runs, so the server already has its port.
  ProxyRequestTest() { env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", server.port())); }

  net::ClientOptions through_proxy() const {
    net::ClientOptions options;  // the product's connection rules: only the proxy makes loopback reachable
    // The options point into this fixture, so they must not outlive the test that asked for them.
    options.proxy = {&env, false};
    return options;
  }

  // Static so that its address can serve as the handler without an object. It compares full URLs
  // because a client sends the whole URL in the request line when it talks to an HTTP proxy.
  static void serve(const HttpTestRequest& request, HttpConnection& conn) {
    const std::string& target = request.target;
    // A relative target stays on open-vsx.org. The "elsewhere" route names another host, which is
    // what makes the client drop credentials.
    if (target == "http://open-vsx.org/303") return conn.respond(303, "", {{"Location", "/echo"}});
    if (target == "http://open-vsx.org/307") return conn.respond(307, "", {{"Location", "/echo"}});
    if (target == "http://open-vsx.org/elsewhere")
      return conn.respond(302, "", {{"Location", "http://github.com/echo"}});
    // 0xc3 opens a two-byte sequence whose second byte never comes.
    if (target == "http://open-vsx.org/not-utf8") return conn.respond(200, "\xc3");
    // Echoes method, target and body in one line, so the answer alone shows what was sent. With no
    // body the line ends in a space, and the expected strings do too.
    conn.respond(200, request.method + " " + target + " " + request.body);
  }

  TestHttpServer server{&ProxyRequestTest::serve};
  platform::Environment env;
};

TEST_F(ProxyRequestTest, SendsMethodHeadersAndBodyAsGiven) {
  auto answer = proxy_request("http://open-vsx.org/api/-/query", "post", {{"X-Token", "t"}, {"X-Empty", ""}},
                              "{\"q\":1}", through_proxy());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "POST http://open-vsx.org/api/-/query {\"q\":1}");
  auto seen = server.requests().back();
  EXPECT_EQ(seen.header("X-Token"), "t");
  // An empty string means the header arrived without a value. A dropped header would be nullopt,
  // as in the next two checks.
  EXPECT_EQ(seen.header("X-Empty"), "");
  // Headers the caller did not give stay absent: no content type is made up for the body, and no
  // Expect header goes out ahead of it.
  EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen.header("Expect"), std::nullopt);

  auto typed =
      proxy_request("http://open-vsx.org/x", "PUT", {{"content-type", "application/json"}}, "{}", through_proxy());
  ASSERT_TRUE(typed);
  EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
}

// The editor's name is a default that gives way to the caller's header in any letter case;
// unrelated headers leave it in place.
TEST_F(ProxyRequestTest, TheCallersOwnUserAgentReplacesTheEditors) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string expected;
  } cases[] = {
      {{}, our_user_agent()},
      {{{"X-Other", "1"}}, our_user_agent()},
      {{{"User-Agent", "Mine/2.0"}}, "Mine/2.0"},
      {{{"user-agent", "lower/1"}}, "lower/1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(proxy_request("http://github.com/ua", "GET", c.headers, std::nullopt, through_proxy()));
    const auto seen = server.requests().back();
    // Counts over the whole list, since looking up one value would not reveal a second User-Agent
    // sent beside the caller's.
    const auto named = std::count_if(seen.headers.begin(), seen.headers.end(), [](const auto& header) {
      return unicode::equals_ignoring_ascii_case(header.first, "User-Agent");
    });
    EXPECT_EQ(named, 1) << c.expected;
    EXPECT_EQ(seen.header("User-Agent"), c.expected);
  }
}

TEST_F(ProxyRequestTest, MethodsOtherThanTheFourChangingOnesBecomeGet) {
  // Upper-casing follows Unicode and not just ASCII: U+017F, the long s, becomes S, so that row
  // ends up as POST. HEAD, TRACE and the empty string all fall back to GET.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"post", "POST"}, {"Put", "PUT"},     {"delete", "DELETE"}, {"patch", "PATCH"}, {"po\u017ft", "POST"},
      {"HEAD", "GET"},  {"options", "GET"}, {"", "GET"},          {"get", "GET"},     {"TRACE", "GET"},
  };
  for (const auto& [given, sent] : cases) {
    auto answer = proxy_request("http://github.com/m", given, {}, std::nullopt, through_proxy());
    ASSERT_TRUE(answer) << given << ": " << answer.error();
    EXPECT_EQ(server.requests().back().method, sent) << given;
  }
  // A body goes out with a GET too.
  auto with_body = proxy_request("http://github.com/m", "OPTIONS", {}, "payload", through_proxy());
  EXPECT_EQ(with_body.value_or("error"), "GET http://github.com/m payload");
}

TEST_F(ProxyRequestTest, RedirectsChangeMethodByStatusAndDropCredentialsAcrossHosts) {
  // Status 303 turns the POST into a GET without its body, so nothing follows the target in the
  // echo. Status 307 repeats the method and the body "b".
  auto see_other = proxy_request("http://open-vsx.org/303", "POST", {}, "b", through_proxy());
  EXPECT_EQ(see_other.value_or("error"), "GET http://open-vsx.org/echo ");
  auto temporary = proxy_request("http://open-vsx.org/307", "POST", {}, "b", through_proxy());
  EXPECT_EQ(temporary.value_or("error"), "POST http://open-vsx.org/echo b");

  const std::map<std::string, std::string> credentials = {
      {"Authorization", "Bearer x"}, {"Cookie", "c=1"}, {"Proxy-Authorization", "p"}, {"X-Keep", "k"}};
  ASSERT_TRUE(proxy_request("http://open-vsx.org/307", "GET", credentials, std::nullopt, through_proxy()));
  // The redirect stayed on the same host, so the credentials go along.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer x");
  // Redirects may leave the allow-list.
  auto moved = proxy_request("http://open-vsx.org/elsewhere", "GET", credentials, std::nullopt, through_proxy());
  EXPECT_EQ(moved.value_or("error"), "GET http://github.com/echo ");
  // The last recorded request is the one made to the redirect's target. The three credential
  // headers are gone from it, while the ordinary X-Keep survives the change of host.
  auto last = server.requests().back();
  EXPECT_EQ(last.header("Authorization"), std::nullopt);
  EXPECT_EQ(last.header("Cookie"), std::nullopt);
  EXPECT_EQ(last.header("Proxy-Authorization"), std::nullopt);
  EXPECT_EQ(last.header("X-Keep"), "k");
}

TEST_F(ProxyRequestTest, BadHeadersAndBadBodiesFailWithTheProxyTexts) {
  EXPECT_EQ(
      proxy_request("http://open-vsx.org/x", "GET", {{"X-A", "v\r\nX-Injected: 1"}}, std::nullopt, through_proxy())
          .error(),
      "proxy request failed: invalid HTTP header value for X-A");
  EXPECT_EQ(proxy_request("http://open-vsx.org/x", "GET", {{"Bad Name", "v"}}, std::nullopt, through_proxy()).error(),
            "proxy request failed: invalid HTTP header name \"Bad Name\"");
  // Both bad headers were refused before anything was sent. This must be checked before the next
  // call, which does reach the server.
  EXPECT_TRUE(server.requests().empty());
  // The body ends in the middle of a character, so the text says "incomplete" rather than
  // "invalid".
  EXPECT_EQ(proxy_request("http://open-vsx.org/not-utf8", "GET", {}, std::nullopt, through_proxy()).error(),
            "invalid UTF-8 in proxy response: incomplete utf-8 byte sequence from index 0");
}

// The registered command, end to end in the real tool: arguments, the proxy taken from the
// environment, the answer line.
TEST_F(ProxyRequestTest, RegisteredCommandRunsThroughTheEnvironmentsProxy) {
  Json args = {{"url", "http://github.com/api"}, {"method", "patch"}, {"headers", {{"A", "1"}}}, {"body", "z"}};
  // The last list sets environment entries for the tool: the proxy is this fixture's server, and
  // the empty NO_PROXY exempts no host from it.
  auto out = testing::run_invoke({"proxy_request", args.dump()}, "",
                                 {fmt::format("HTTP_PROXY=http://127.0.0.1:{}", server.port()), "NO_PROXY="});
  // The output is exactly one JSON line with the result under `ok`; the tool's error output is
  // shown if it differs.
  EXPECT_EQ(out.out, "{\"ok\":\"PATCH http://github.com/api z\"}\n") << out.err;

  // The arguments are checked before any request is built: a number as a header value is refused,
  // not turned into text. That is why this call and the next one need no proxy setting.
  Json bad_header = {{"url", "http://github.com/api"}, {"method", "GET"}, {"headers", {{"A", 5}}}};
  auto refused = testing::run_invoke({"proxy_request", bad_header.dump()});
  EXPECT_EQ(refused.out,
            "{\"err\":\"invalid args `headers` for command `proxy_request`: invalid type: integer `5`, expected a "
            "string\"}\n");
  Json no_method = {{"url", "http://github.com/api"}, {"headers", Json::object()}};
  auto missing = testing::run_invoke({"proxy_request", no_method.dump()});
  // Only the part that names the argument and the command is compared, leaving the rest of the
  // message free.
  EXPECT_THAT(missing.out, HasSubstr("invalid args `method` for command `proxy_request`"));
}

}  // namespace
}  // namespace orbin
