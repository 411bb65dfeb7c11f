#pragma once
// Field order is part of every record's contract, so the whole program speaks ordered_json.
#include <nlohmann/json.hpp>

namespace orbin {
using Json = nlohmann::ordered_json;
}  // namespace orbin
