#pragma once
// The message texts of an update's steps: each step's failure is answered as its text, a colon
// and the cause.
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "core/result.hpp"

namespace orbin::update {

enum class Step { Store, Verify, CheckSignature, ReadArchive, Unpack, MoveIntoPlace };

inline Error step_failed(Step step, std::string_view cause) {
  static constexpr std::array<std::string_view, 6> kTexts = {
      "the update cannot be stored",       "the update cannot be verified", "the update's signature does not verify",
      "the update archive cannot be read", "the update cannot be unpacked", "cannot move the update into place"};
  return fail(fmt::format("{}: {}", kTexts[static_cast<std::size_t>(step)], cause));
}

}  // namespace orbin::update
