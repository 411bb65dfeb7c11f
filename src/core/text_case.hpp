#pragma once
#include <string>
#include <string_view>

namespace orbin {

// The full Unicode upper-case form of UTF-8 text under the root locale: one character may
// become several ("ß" becomes "SS").
std::string unicode_upper(std::string_view text);

}  // namespace orbin
