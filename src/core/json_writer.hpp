#pragma once
// Writing JSON text directly, for answers too large to build as a document first.
#include <string>
#include <string_view>

namespace orbin {

// Appends `s` (UTF-8) as a JSON string literal, escaped the way the JSON library writes it.
void append_json_string(std::string& out, std::string_view s);

}  // namespace orbin
