#pragma once
// Test support for the extension platform: a home, resource, development and working folder
// under one temporary folder, handed to the platform through its settings.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "extensions/settings.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace orbin::testing {

class ExtensionFixture {
 public:
  ExtensionFixture() {
    home = tmp.mkdir("home");
    resources = tmp.mkdir("install");
    dev_resources = tmp.mkdir("src/resources");
    work = tmp.mkdir("work");
    settings.environment.set("HOME", home);
    settings.environment.set("PATH", "/usr/bin:/bin");
    settings.home = [h = home]() -> std::optional<std::filesystem::path> { return h; };
    settings.resource_dir = resources;
    settings.dev_fallback_dir = dev_resources;
    settings.working_dir = work;
    settings.port_wait = std::chrono::milliseconds(5000);
  }

  // The settings as the commands of `runner` will see them.
  void install(CommandHarness& runner) const {
    runner.app().state().manage(std::make_shared<extensions::ExtensionPlatformSettings>(settings));
  }

  // An extension folder with a package.json of `json` (and the files it names, when given).
  std::string package(const std::string& root, const std::string& folder, const std::string& json) const {
    return tmp.write(root + "/" + folder + "/package.json", json);
  }

  // An executable shell script.
  std::string script(const std::string& rel, const std::string& body) const {
    std::string path = tmp.write(rel, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string user_root() const { return home + "/.orbin/extensions"; }

  TempDir tmp;
  std::string home, resources, dev_resources, work;
  extensions::ExtensionPlatformSettings settings;
};

}  // namespace orbin::testing
