#pragma once
// Test support: an application environment made from "NAME=VALUE" entries.
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orbin::testing {

inline platform::Environment make_env(const std::vector<std::string>& entries) {
  platform::Environment env;
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    env.set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

}  // namespace orbin::testing
