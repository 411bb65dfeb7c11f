/*
 * Assembles the start-up document for the Node.js extension host and writes it as JSON text.
 * Manifests are narrowed to Node.js ones with an entry point, filtered by trusted_manifests, and
 * turned into descriptions by reading each package.json again. build_init_data joins these with
 * the process id, the folders and newly drawn ids, and init_data_text then serialises the result
 * through to_json.
 */
#include "extensions/init_data.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "extensions/discovery.hpp"
#include "extensions/folders.hpp"
#include "platform/random.hpp"

namespace orbin::extensions {

namespace fs = std::filesystem;

namespace {

Json uri_json(const UriComponents& uri) {
  Json j = Json::object();
  j["scheme"] = uri.scheme;
  j["path"] = uri.path;
  j["authority"] = uri.authority;
  return j;
}

Json description_json(const ExtensionDescription& d) {
  Json j = Json::object();
  j["identifier"] = Json{{"id", d.id}};
  j["extensionLocation"] = uri_json(d.extension_location);
  j["packageJson"] = d.package_json;
  j["isBuiltin"] = d.is_builtin;
  j["isUnderDevelopment"] = false;
  j["targetPlatform"] = "undefined";
  return j;
}

// The path is stored as plain text, without percent-encoding.
UriComponents file_uri(const fs::path& path) { return {"file", path_text(path), ""}; }

// A failure to read or to parse gives JSON null instead of an error, so the extension stays in the
// list with a null "packageJson".
Json read_package_json(const std::string& folder) {
  auto text = read_utf8_file(fs::path(folder) / "package.json");
  if (!text) return nullptr;
  auto doc = parse_strict_json(*text);
  if (!doc) return nullptr;
  return with_sorted_keys(*doc);
}

}  // namespace

void to_json(Json& j, const ExtensionHostInitData& data) {
  const InitDataEnvironment& env = data.environment;
  Json environment = Json::object();
  environment["isExtensionDevelopmentDebug"] = false;
  environment["appRoot"] = env.app_root;
  environment["appName"] = "Orbin";
  environment["appHost"] = "desktop";
  environment["appUriScheme"] = "orbin";
  environment["appLanguage"] = "en";
  environment["extensionTelemetryLogResource"] = uri_json({"file", "", ""});
  environment["isExtensionTelemetryLoggingOnly"] = false;
  environment["globalStorageHome"] = uri_json(env.global_storage_home);
  environment["workspaceStorageHome"] = uri_json(env.workspace_storage_home);
  environment["extensionDevelopmentLocationUri"] = nullptr;
  environment["extensionTestsLocationUri"] = nullptr;

  const InitDataTelemetry& t = data.telemetry_info;
  Json telemetry = Json::object();
  telemetry["sessionId"] = t.session_id;
  telemetry["machineId"] = t.machine_id;
  telemetry["sqmId"] = t.sqm_id;
  telemetry["devDeviceId"] = t.dev_device_id;
  telemetry["firstSessionDate"] = t.first_session_date;
  telemetry["msftInternal"] = false;

  Json extensions = Json::array();
  for (const auto& d : data.extensions) extensions.push_back(description_json(d));

  Json remote = Json::object();
  remote["isRemote"] = false;
  remote["authority"] = nullptr;
  remote["connectionData"] = nullptr;

  j = Json::object();
  j["version"] = "1.93.0";
  j["commit"] = nullptr;
  j["parentPid"] = data.parent_pid;
  j["environment"] = std::move(environment);
  j["workspace"] = nullptr;
  j["extensions"] = std::move(extensions);
  j["telemetryInfo"] = std::move(telemetry);
  j["logLevel"] = 2;
  j["loggers"] = Json::array();
  j["logsLocation"] = uri_json(data.logs_location);
  j["autoStart"] = true;
  j["remote"] = std::move(remote);
  j["uiKind"] = 1;
}

namespace {

// A Node.js package with neither "main" nor "browser" names no code to start, so it is left out of
// the host's list. One that only has "browser" is kept.
bool runs_in_node_host(const ExtensionManifest& m) { return m.kind == ExtensionKind::Node && (m.main || m.browser); }

}  // namespace

std::vector<ExtensionDescription> node_extension_descriptions(const std::vector<ExtensionManifest>& manifests) {
  std::vector<ExtensionDescription> out;
  for (const auto& m : manifests) {
    if (!runs_in_node_host(m)) continue;
    // The manifest keeps only the key names of "contributes", not the whole package.json, so the
    // file is read again here and may have changed since discovery.
    out.push_back({m.id, {"file", m.path, ""}, read_package_json(m.path), m.builtin});
  }
  return out;
}

std::vector<ExtensionDescription> host_extension_descriptions(const ExtensionPlatformSettings& settings,
                                                              const std::vector<ExtensionManifest>& manifests,
                                                              std::vector<std::string>& passed_over) {
  // Narrowing comes before the trust filter so that `passed_over` receives only ids this host
  // would otherwise have run; WebAssembly extensions and packages without an entry point are not
  // reported there.
  std::vector<ExtensionManifest> node;
  std::copy_if(manifests.begin(), manifests.end(), std::back_inserter(node), runs_in_node_host);
  return node_extension_descriptions(trusted_manifests(settings, std::move(node), passed_over));
}

Result<std::string> init_data_text(const ExtensionHostInitData& data) {
  // dump() throws when a string is not valid UTF-8; catching it here keeps the failure inside the
  // Result.
  try {
    return Json(data).dump();
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

ExtensionHostInitData build_init_data(const ExtensionPlatformSettings& settings,
                                      std::vector<ExtensionDescription> extensions) {
  ExtensionHostInitData data;
  // This call creates "data/User/globalStorage" if it can. The "workspaceStorage" and "logs"
  // folders used below are only named, not created here.
  fs::path global_storage = global_storage_dir(settings);
  fs::path data_dir = orbin_data_dir(settings) / "data";
  data.parent_pid = static_cast<std::uint32_t>(::getpid());
  data.environment.app_root = path_text(working_dir(settings));
  data.environment.global_storage_home = file_uri(global_storage);
  data.environment.workspace_storage_home = file_uri(data_dir / "workspaceStorage");
  data.extensions = std::move(extensions);
  // All four ids are drawn independently at each call, so the machine and device ids do not stay
  // the same from one document to the next.
  data.telemetry_info.session_id = platform::uuid_v4();
  data.telemetry_info.machine_id = platform::uuid_v4();
  data.telemetry_info.sqm_id = platform::uuid_v4();
  data.telemetry_info.dev_device_id = platform::uuid_v4();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  data.telemetry_info.first_session_date = rfc3339_utc(now);
  data.logs_location = file_uri(data_dir / "logs");
  return data;
}

std::string rfc3339_utc(const timespec& time) {
  std::tm utc{};
  ::gmtime_r(&time.tv_sec, &utc);
  // std::tm counts years from 1900 and months from 0, hence the two additions: tm_year 124 and
  // tm_mon 0 print as "2024-01".
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                utc.tm_hour, utc.tm_min, utc.tm_sec);
  long ns = time.tv_nsec;
  // Picks the shortest group of three digits that loses nothing: 250000000 ns gives ".250",
  // 1500000 ns gives ".001500" and 1500 ns gives ".000001500". Zero also passes this first test,
  // so it is checked again inside to leave the fraction out.
  if (ns % 1000000 == 0) {
    if (ns != 0) out += fmt::format(".{:03}", ns / 1000000);
  } else if (ns % 1000 == 0) {
    out += fmt::format(".{:06}", ns / 1000);
  } else {
    out += fmt::format(".{:09}", ns);
  }
  return out + "+00:00";
}

Json with_sorted_keys(const Json& value) {
  // Array elements keep their order, because it carries meaning; only objects nested inside them
  // are sorted.
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(with_sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // The pointers refer to keys inside `value`, which is not modified here, so sorting moves
  // pointers and copies no strings.
  std::vector<const std::string*> keys;
  for (const auto& [key, item] : value.items()) keys.push_back(&key);
  // std::string compares characters as unsigned bytes, so "Z" comes before "a" and non-ASCII keys
  // come after ASCII ones, whatever the locale.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  Json out = Json::object();
  for (const std::string* key : keys) out[*key] = with_sorted_keys(value.at(*key));
  return out;
}

}  // namespace orbin::extensions
