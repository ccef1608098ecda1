/*
 * Lower-cases UTF-8 text by way of UTF-16, with one implementation for Windows and one built on
 * ICU behind the same signature. The Windows mapping works one code unit at a time, so the cases
 * that depend on context or change the length are decided separately on the unmapped text. ICU
 * handles both itself.
 */
#include "src/bridge/internal/unicode_lower.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unicode/locid.h>
#include <unicode/unistr.h>
#endif

namespace nyra::bridge_internal {

#ifdef _WIN32
namespace {

constexpr wchar_t kCapitalSigma = 0x03A3;
constexpr wchar_t kFinalSigma = 0x03C2;
constexpr wchar_t kCapitalDottedI = 0x0130;
// One capital becomes two code units, so the result can be longer than the input.
constexpr std::wstring_view kDottedISmall = L"i\u0307";

bool is_letter(wchar_t c) { return IsCharAlphaW(c) != FALSE; }

// Unicode's final-sigma context: a letter before (over any marks) and none after.
bool ends_word(const std::wstring& text, std::size_t at) {
  // Combining marks are stepped over, so an accent on a neighbouring letter does not look like the
  // edge of a word.
  auto is_mark = [](wchar_t c) { return c >= 0x0300 && c <= 0x036F; };
  std::size_t before = at;
  while (before > 0 && is_mark(text[before - 1])) --before;
  // A sigma with no letter before it is not final: standing alone it becomes the ordinary small
  // sigma.
  if (before == 0 || !is_letter(text[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < text.size() && is_mark(text[after])) ++after;
  return after == text.size() || !is_letter(text[after]);
}

// The first call has no buffer and returns the length needed; the second fills it. With an
// explicit size no terminator is counted. The system call rejects a size of 0, and `unicode_lower`
// returns before this for empty text.
std::wstring to_wide(std::string_view text) {
  const int size = static_cast<int>(text.size());
  std::wstring wide(
      static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)),
      L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

std::string to_utf8(const std::wstring& wide) {
  const int size = static_cast<int>(wide.size());
  std::string text(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), size,
                                                                nullptr, 0, nullptr, nullptr)),
                   '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), static_cast<int>(text.size()),
                      nullptr, nullptr);
  return text;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  const std::wstring wide = to_wide(text);
  // The invariant locale's one-to-one mapping (no Turkish or Lithuanian rules); the two cases
  // where full lower-casing differs from it follow.
  std::wstring simple(wide.size(), L'\0');
  const int size = static_cast<int>(wide.size());
  // The simple mapping keeps the length, so `simple[i]` belongs to `wide[i]` in the loop below.
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), size, simple.data(), size,
                nullptr, nullptr, 0);
  std::wstring lower;
  lower.reserve(simple.size() + 4);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    // The tests read `wide`, because in `simple` a capital sigma can no longer be told from a
    // small one.
    if (wide[i] == kCapitalDottedI) {
      lower += kDottedISmall;
    } else if (wide[i] == kCapitalSigma && ends_word(wide, i)) {
      lower += kFinalSigma;
    } else {
      lower += simple[i];
    }
  }
  return to_utf8(lower);
}
#else
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale: no Turkish or Lithuanian special rules, context-sensitive final sigma.
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}
#endif

}  // namespace nyra::bridge_internal
