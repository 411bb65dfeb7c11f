/*
 * Upper-cases through ICU's UTF-16 string and converts back; ill-formed UTF-8 turns into U+FFFD on
 * the way in.
 */
#include "core/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orbin {

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace orbin
