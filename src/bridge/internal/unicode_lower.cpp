#include "src/bridge/internal/unicode_lower.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace nyra::bridge_internal {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale: no Turkish or Lithuanian special rules, context-sensitive final sigma.
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace nyra::bridge_internal
