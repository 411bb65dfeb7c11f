#pragma once
// The document that tells the Node.js extension host which application it serves, where its
// folders are and which Node.js extensions it runs. Built afresh whenever it is needed.
#include <ctime>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "extensions/manifest.hpp"
#include "extensions/settings.hpp"

namespace orbin::extensions {

struct UriComponents {
  std::string scheme = "file";
  std::string path;
  std::string authority;
};

struct ExtensionDescription {
  std::string id;  // the identifier's id; its uuid is never known
  UriComponents extension_location;
  Json package_json;  // the parsed package.json with sorted keys, or null
  bool is_builtin = false;
};

struct InitDataEnvironment {
  std::string app_root;
  UriComponents global_storage_home;
  UriComponents workspace_storage_home;
};

struct InitDataTelemetry {
  std::string session_id, machine_id, sqm_id, dev_device_id;
  std::string first_session_date;
};

struct ExtensionHostInitData {
  std::uint32_t parent_pid = 0;
  InitDataEnvironment environment;
  std::vector<ExtensionDescription> extensions;
  InitDataTelemetry telemetry_info;
  UriComponents logs_location;
};
// The document in its declared member order, fixed values included.
void to_json(Json& j, const ExtensionHostInitData& data);
// The document as compact JSON text; the error is the JSON writer's own text.
Result<std::string> init_data_text(const ExtensionHostInitData& data);

// The Node.js manifests that have an entry point, each with its package.json read afresh.
std::vector<ExtensionDescription> node_extension_descriptions(const std::vector<ExtensionManifest>& manifests);
// What the Node.js host is handed: the same, of the manifests the user lets run
// (`trusted_manifests`); the ids of the Node.js extensions passed over are added to `passed_over`.
std::vector<ExtensionDescription> host_extension_descriptions(const ExtensionPlatformSettings& settings,
                                                              const std::vector<ExtensionManifest>& manifests,
                                                              std::vector<std::string>& passed_over);
ExtensionHostInitData build_init_data(const ExtensionPlatformSettings& settings,
                                      std::vector<ExtensionDescription> extensions);

// UTC in RFC 3339 with the offset "+00:00" and the fewest fraction digits (3, 6 or 9) that
// carry the time exactly, none for whole seconds.
std::string rfc3339_utc(const timespec& time);

// A JSON value with the members of every object in ascending byte order.
Json with_sorted_keys(const Json& value);

}  // namespace orbin::extensions
