/*
 * Words the mismatch errors and reads byte sequences. Both error builders put what `describe`
 * calls the value before what was expected. Bytes arrive either as a compact binary value, copied
 * straight out, or as a JSON array, checked element by element by the u8 reader.
 */
#include "core/json_read.hpp"

#include <cmath>

namespace orbin::json_read {
namespace {

// Floats keep a decimal point even when integral ("1.0"), as the reader's own messages do.
std::string float_text(double d) {
  // Infinities and NaN leave here, or they would gain the suffix too, as in "inf.0".
  if (!std::isfinite(d)) return fmt::format("{}", d);
  std::string s = fmt::format("{}", d);
  // 2.0 formats as "2" and becomes "2.0"; "1e+30" has its exponent and stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string:
      // `dump` adds the quotes and escapes; `replace` substitutes invalid UTF-8, on which the
      // default handler would throw.
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::discarded:
      break;
  }
  return "unknown";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

Json binary_as_array(const Json& value) {
  Json array = Json::array();
  for (std::uint8_t b : value.get_binary()) array.push_back(b);
  return array;
}

Result<Bytes> Reader<Bytes>::read(const Json& v) {
  if (v.is_binary()) {
    const auto& bin = v.get_binary();
    return Bytes(bin.begin(), bin.end());
  }
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  Bytes out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto b = Reader<std::uint8_t>::read(item);
    // One bad element fails the whole read: [1, 256] answers "invalid value: integer `256`,
    // expected u8".
    if (!b) return fail(b.error());
    out.push_back(*b);
  }
  return out;
}

}  // namespace orbin::json_read
