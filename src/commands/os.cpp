#include "commands/os.hpp"

#include <array>
#include <cstdlib>

#include "platform/dirs.hpp"
#include "platform/host_name.hpp"
#include "terminal/shells.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace orbin {

namespace {

constexpr std::array<std::string_view, 17> kSensitiveEnvMarkers = {
    "SECRET", "TOKEN",  "PASSWORD", "PASSWD",       "CREDENTIAL", "PRIVATE_KEY",     "API_KEY", "APIKEY", "AUTH",
    "AWS_",   "AZURE_", "GCP_",     "GITHUB_TOKEN", "NPM_TOKEN",  "DOCKER_PASSWORD", "SSH_",    "GPG_",
};

constexpr std::string_view kUnknown = "unknown";

std::string temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir && *tmpdir ? utf8::decode_lossy(tmpdir) : "/tmp";
  // The folder is reported with its trailing separator, as the system's temp-path call does.
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

// Whether the name can be looked up as given: not empty, without NUL or "=" (a lookup of
// "PATH=x" or "PATH\0x" would read another variable).
bool is_lookup_name(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos && name.find('=') == std::string_view::npos;
}

}  // namespace

void to_json(Json& out, const OsInfo& info) {
  out = Json{{"platform", info.platform},
             {"arch", info.arch},
             {"hostname", info.hostname},
             {"homedir", info.homedir},
             {"tmpdir", info.tmpdir}};
}

OsInfo os_info() {
  auto home = dirs::home_dir_from_env(nullptr);
  return OsInfo{"linux", "x86_64", platform::host_name(),
                home ? utf8::decode_lossy(home->native()) : std::string(kUnknown), temp_dir()};
}

bool is_sensitive_env_name(std::string_view name) {
  std::string upper = unicode::to_upper(name);
  for (auto marker : kSensitiveEnvMarkers)
    if (upper.find(marker) != std::string::npos) return true;
  return false;
}

Json filtered_env_map() {
  Json out = Json::object();
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Split at the first "=" after the first character, so a name may itself begin with "=".
    auto split = text.empty() ? std::string_view::npos : text.find('=', 1);
    if (split == std::string_view::npos) continue;
    auto name = text.substr(0, split);
    auto value = text.substr(split + 1);
    if (!utf8::is_valid(name) || !utf8::is_valid(value) || is_sensitive_env_name(name)) continue;
    // The first entry of a name is the one the system's own lookup finds.
    out.emplace(std::string(name), std::string(value));
  }
  return out;
}

void register_os_commands(CommandRegistry& registry) {
  registry.command("get_os_info", []() -> Result<OsInfo> { return os_info(); });
  registry.command(
      "get_env",
      [](const std::string& key) -> Result<std::optional<std::string>> {
        if (!is_lookup_name(key)) return std::nullopt;
        const char* value = std::getenv(key.c_str());
        if (!value || !utf8::is_valid(value)) return std::nullopt;
        return std::optional<std::string>(value);
      },
      arg<std::string>("key"));
  registry.command("get_all_env", []() -> Result<Json> { return filtered_env_map(); });
  registry.command("get_shell", []() -> Result<std::string> {
    terminal::ShellContext context = terminal::ShellContext::current();
    // SHELL as it is, even empty; only an unset or non-UTF-8 one falls back.
    if (auto shell = terminal::env_value(context.env, "SHELL")) return *shell;
    return terminal::default_shell(context);
  });
}

}  // namespace orbin
