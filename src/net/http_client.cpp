#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/json.hpp"
#include "core/shared_library.hpp"
#include "net/address_guard.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin::net {
namespace {

using Clock = std::chrono::steady_clock;

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.hostname() == b.hostname() && a.port_or_default() == b.port_or_default();
}

// The address a socket is about to connect to, in the guard's terms.
std::optional<std::string_view> socket_refusal(const sockaddr* address, bool allow_loopback) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    Ipv4Address ip{ntohl(v4->sin_addr.s_addr)};
    if (allow_loopback && ip.octets()[0] == 127) return std::nullopt;
    return ipv4_refusal(ip);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    Ipv6Address ip;
    for (std::size_t i = 0; i < 8; ++i)
      ip.pieces[i] = static_cast<std::uint16_t>((v6->sin6_addr.s6_addr[2 * i] << 8) | v6->sin6_addr.s6_addr[2 * i + 1]);
    if (allow_loopback) {
      auto mapped = ip.mapped_ipv4();
      if (mapped && mapped->octets()[0] == 127) return std::nullopt;
      if (ip == Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 1}}) return std::nullopt;
    }
    return ipv6_refusal(ip);
  }
  return std::nullopt;
}

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  if (address->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return text;
}

// What one transfer (one request, no redirects) saw.
struct Transfer {
  const ClientOptions* options = nullptr;
  bool through_proxy = false;
  std::string host_name;
  // The response whose headers are being read.
  long status = 0;
  std::optional<std::string> location;
  std::optional<std::uint64_t> declared_length;
  // Set once the final response's headers are complete: from then on a failure is a read failure.
  bool reading_body = false;
  bool redirect = false;
  ResponseSink* sink = nullptr;
  std::uint64_t received = 0;
  std::optional<HttpFailure> stopped;  // over the cap, or refused by the sink
  std::optional<std::string> refused_connection;
};

std::uint64_t parse_length(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return value;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx, or the first one).
    t.location.reset();
    t.declared_length.reset();
    auto space = line.find(' ');
    t.status = 0;
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.status);
    }
    return n;
  }
  if (trim(line).empty()) {
    if (t.status >= 100 && t.status < 200) return n;
    if (is_redirect_status(t.status) && t.location) {
      // The redirect is followed here, after the guard has seen its target; its body is not needed.
      t.redirect = true;
      return 0;
    }
    if (t.declared_length && *t.declared_length > t.options->max_body) {
      t.stopped = HttpFailure{HttpFailure::Stage::TooLarge, {}, *t.declared_length};
      return 0;
    }
    t.reading_body = true;
    if (auto begun = t.sink->begin(t.status, t.declared_length); !begun) {
      t.stopped = HttpFailure{HttpFailure::Stage::Sink, begun.error()};
      return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto name = line.substr(0, colon);
  auto value = trim(line.substr(colon + 1));
  if (unicode::equals_ignoring_ascii_case(name, "location")) t.location = utf8::decode_lossy(value);
  if (unicode::equals_ignoring_ascii_case(name, "content-length") && !value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    t.declared_length = parse_length(value);
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.received + n > t.options->max_body) {
    t.stopped = HttpFailure{HttpFailure::Stage::TooLarge, {}, t.received + n};
    return 0;
  }
  t.received += n;
  if (auto written = t.sink->write(std::string_view(data, n)); !written) {
    t.stopped = HttpFailure{HttpFailure::Stage::Sink, written.error()};
    return 0;
  }
  return n;
}

// Every connection passes here: a host name that resolves to a refused address (localhost, a
// rebinding DNS answer) is stopped before connecting. Through a proxy the socket goes to the
// proxy, which the user chose.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.through_proxy) {
    if (auto refusal = socket_refusal(&address->addr, t.options->allow_loopback_for_tests)) {
      t.refused_connection = fmt::format("{} ({} resolves to {})", *refusal, t.host_name, address_text(&address->addr));
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The transfer library's functions. The library is opened when the first client is built
// rather than with the program: few commands fetch anything, and the library with the chain of
// libraries it loads (TLS, SSH, LDAP, Kerberos and more) would be most of every start-up.
struct CurlFunctions {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// Opened once, on the first call; the error is the loader's text.
const Result<CurlFunctions>& load_curl() {
  static const Result<CurlFunctions> loaded = [] {
    auto f = SharedLibrary::load<CurlFunctions>("libcurl.so.4", [](auto& bind, CurlFunctions& f) {
      bind(f.global_init, "curl_global_init");
      bind(f.easy_init, "curl_easy_init");
      bind(f.easy_cleanup, "curl_easy_cleanup");
      bind(f.easy_reset, "curl_easy_reset");
      bind(f.easy_setopt, "curl_easy_setopt");
      bind(f.easy_perform, "curl_easy_perform");
      bind(f.easy_getinfo, "curl_easy_getinfo");
      bind(f.easy_strerror, "curl_easy_strerror");
      bind(f.slist_append, "curl_slist_append");
      bind(f.slist_free_all, "curl_slist_free_all");
    });
    // A failed initialisation is not kept: curl_easy_init then fails too, and building a
    // client reports that.
    if (f) (void)f->global_init(CURL_GLOBAL_DEFAULT);
    return f;
  }();
  return loaded;
}

// Every use comes from a client, and a client is only built once the library is loaded.
const CurlFunctions& curl() { return *load_curl(); }

struct SlistFree {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& header) { return unicode::equals_ignoring_ascii_case(header.first, name); });
}

// Some hosts (a code host's API among them) refuse a request that names no client.
constexpr const char* kUserAgentHeader = "User-Agent: Orbin/" ORBIN_VERSION;

HeaderList header_list(const HttpRequest& request) {
  curl_slist* list = nullptr;
  const auto add = [&](const std::string& line) { list = curl().slist_append(list, line.c_str()); };
  for (const auto& [name, value] : request.headers) {
    // "Name:" would tell the library to drop the header; "Name;" sends it with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_header(request, "User-Agent")) add(kUserAgentHeader);
  // The library would add a form content type to every body and ask for 100-continue on large ones.
  if (!has_header(request, "Content-Type")) add("Content-Type:");
  if (!has_header(request, "Expect")) add("Expect:");
  return HeaderList(list);
}

// Keeps the whole body, whatever the status.
class BodyText : public ResponseSink {
 public:
  Result<void> begin(long, std::optional<std::uint64_t> length) override {
    if (length) text.reserve(static_cast<std::size_t>(*length));
    return {};
  }
  Result<void> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

// The URL as sent: the fragment stays with the client.
std::string request_target(const Url& url) {
  std::string href = url.href();
  auto hash = href.find('#');
  if (hash != std::string::npos) href.resize(hash);
  return href;
}

}  // namespace

Result<void> check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
    return fail(
        fmt::format("invalid HTTP header name {}", Json(name).dump(-1, ' ', false, Json::error_handler_t::replace)));
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return fail(fmt::format("invalid HTTP header value for {}", name));
  }
  return {};
}

struct HttpClient::Impl {
  CURL* handle = nullptr;
  ClientOptions options;
  ~Impl() {
    if (handle) curl().easy_cleanup(handle);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpClient> build_http_client(const ClientOptions& options) {
  const auto& loaded = load_curl();
  if (!loaded) return fail(fmt::format("failed to build HTTP client: {}", loaded.error()));
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->handle = loaded->easy_init();
  if (!impl->handle) return fail("failed to build HTTP client: the transfer library could not make a handle");
  impl->options = options;
  return HttpClient(std::move(impl));
}

tl::expected<std::string, HttpFailure> HttpClient::send(const Url& url, HttpRequest request) {
  BodyText body;
  if (auto sent = send(url, std::move(request), body); !sent) return tl::unexpected(std::move(sent.error()));
  return std::move(body.text);
}

tl::expected<void, HttpFailure> HttpClient::send(const Url& start, HttpRequest request, ResponseSink& sink) {
  const auto send_failure = [](std::string text) {
    return tl::unexpected(HttpFailure{HttpFailure::Stage::Send, std::move(text)});
  };
  for (const auto& [name, value] : request.headers)
    if (auto checked = check_header(name, value); !checked) return send_failure(checked.error());

  const ClientOptions& options = impl_->options;
  if (options.https_only && start.scheme() != "https")
    return send_failure(fmt::format("blocked scheme: {}", start.scheme()));
  CURL* h = impl_->handle;
  const auto deadline = Clock::now() + options.total_timeout;
  Url url = start;
  int redirects = 0;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return send_failure(curl().easy_strerror(CURLE_OPERATION_TIMEDOUT));

    Transfer t;
    t.options = &options;
    t.sink = &sink;
    t.host_name = url.hostname();
    auto proxy = proxy_for(url, options.proxy);
    t.through_proxy = proxy.has_value();
    const std::string target = request_target(url);
    HeaderList headers = header_list(request);
    char error_text[CURL_ERROR_SIZE] = {};

    curl().easy_reset(h);
    curl().easy_setopt(h, CURLOPT_URL, target.c_str());
    const char* protocols = options.https_only ? "https" : "http,https";
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(left, options.connect_timeout).count()));
    if (options.low_speed) {
      curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed->bytes_per_second));
      curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed->time.count()));
    }
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file_for_tests.empty()) curl().easy_setopt(h, CURLOPT_CAINFO, options.ca_file_for_tests.c_str());
    // An empty proxy also keeps the library from reading the proxy variables on its own.
    curl().easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl().easy_setopt(h, CURLOPT_NOPROXY, "");
    curl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST") {
      curl().easy_setopt(h, CURLOPT_POST, 1L);
    } else if (request.method != "GET" || request.body) {
      // A GET with a body is still a GET.
      curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
      curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (request.body || request.method == "POST") {
      const std::string& body = request.body ? *request.body : std::string();
      curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    }

    CURLcode code = curl().easy_perform(h);

    if (t.stopped) return tl::unexpected(std::move(*t.stopped));
    if (t.redirect) {
      if (redirects >= options.max_redirects) return send_failure("too many redirects");
      auto next = Url::parse(*t.location, &url);
      if (!next) return send_failure(fmt::format("redirect refused: {}", kInvalidUrl));
      if (auto checked = check_fetch_target(*next); !checked)
        return send_failure(fmt::format("redirect refused: {}", checked.error()));
      if (options.https_only && next->scheme() != "https")
        return send_failure(fmt::format("redirect refused: blocked scheme: {}", next->scheme()));
      // 301 and 302 turn a POST into a GET, 303 turns everything into one; 307 and 308 keep both.
      if (((t.status == 301 || t.status == 302) && request.method == "POST") ||
          (t.status == 303 && request.method != "GET")) {
        request.method = "GET";
        request.body.reset();
      }
      if (!same_origin(url, *next))
        std::erase_if(request.headers, [](const auto& header) {
          return unicode::equals_ignoring_ascii_case(header.first, "Authorization") ||
                 unicode::equals_ignoring_ascii_case(header.first, "Cookie") ||
                 unicode::equals_ignoring_ascii_case(header.first, "Proxy-Authorization");
        });
      url = std::move(*next);
      ++redirects;
      continue;
    }
    if (code != CURLE_OK) {
      // The library reports the low-speed rule as a timeout, like the connect and total
      // budgets: it is the one of them that can end a connected transfer before the deadline.
      curl_off_t connected = 0;
      curl().easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &connected);
      if (code == CURLE_OPERATION_TIMEDOUT && options.low_speed && connected > 0 && Clock::now() < deadline)
        return tl::unexpected(HttpFailure{HttpFailure::Stage::Stalled, error_text});
      std::string text = t.refused_connection ? *t.refused_connection
                         : error_text[0]      ? std::string(error_text)
                                              : std::string(curl().easy_strerror(code));
      return tl::unexpected(
          HttpFailure{t.reading_body ? HttpFailure::Stage::Read : HttpFailure::Stage::Send, std::move(text)});
    }
    return {};
  }
}

}  // namespace orbin::net
