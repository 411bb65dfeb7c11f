/*
 * Turns the JSON library's exceptions into failed results that carry its message.
 */
#include "core/json.hpp"

namespace orbin {

Result<Json> parse_json(std::string_view text, const Json::parser_callback_t& watch) {
  try {
    return Json::parse(text, watch);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace orbin
