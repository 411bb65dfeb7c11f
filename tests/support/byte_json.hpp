#pragma once
// Test support: bytes as the bridge carries them, a JSON array of their values.
#include <string_view>

#include "core/json.hpp"

namespace orbin::testing {

inline Json bytes_json(std::string_view bytes) {
  Json out = Json::array();
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

}  // namespace orbin::testing
