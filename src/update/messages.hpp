#pragma once
// The message texts of an update's steps, each with its cause after the colon.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orbin::update::messages {

inline std::string cannot_be_stored(std::string_view cause) {
  return fmt::format("the update cannot be stored: {}", cause);
}
inline std::string cannot_be_verified(std::string_view cause) {
  return fmt::format("the update cannot be verified: {}", cause);
}
inline std::string signature_does_not_verify(std::string_view cause) {
  return fmt::format("the update's signature does not verify: {}", cause);
}
inline std::string archive_cannot_be_read(std::string_view cause) {
  return fmt::format("the update archive cannot be read: {}", cause);
}
inline std::string cannot_be_unpacked(std::string_view cause) {
  return fmt::format("the update cannot be unpacked: {}", cause);
}
inline std::string cannot_move_into_place(std::string_view cause) {
  return fmt::format("cannot move the update into place: {}", cause);
}

}  // namespace orbin::update::messages
