// The call-argument parser over arbitrary text: it must accept exactly what the plain JSON
// parser accepts and give the same value, its byte arrays turned back into arrays of numbers.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/json_args.hpp"

namespace {

orbin::Json as_plain(orbin::Json value) {
  if (!value.is_object()) return value;
  for (auto& [key, member] : value.items())
    if (member.is_binary())
      member = orbin::Json(std::vector<int>(member.get_binary().begin(), member.get_binary().end()));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<orbin::RepeatedKey> repeated_keys;
  auto ours = orbin::parse_call_arguments(text, &repeated_keys);
  orbin::Json plain = orbin::Json::parse(text, nullptr, false);
  if (ours.has_value() == plain.is_discarded()) std::abort();
  if (ours && as_plain(*ours) != plain) std::abort();
  return 0;
}
