/*
 * Converts between UTF-8 and UTF-16 and builds readable error texts. Both conversions call the API
 * twice, first without a buffer to learn the length, then to fill a string of that size;
 * windows_error_text uses the second conversion for the system's message.
 */
#include "platform/system/windows/windows_text.h"

#include <windows.h>

namespace nyra::system {

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // With an explicit size no terminator is counted or written, and embedded NULs survive. A failed
  // measurement gives 0 and so an empty string.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  }
  return narrow;
}

std::string windows_error_text(std::uint32_t code) {
  wchar_t* message = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in message, hence
  // the cast.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring_view text(message != nullptr ? message : L"", message != nullptr ? length : 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  // Copied out before LocalFree, because text is a view into that buffer.
  std::string result = text.empty() ? std::string("Unknown error") : utf8_from_wide(text);
  if (message != nullptr) ::LocalFree(message);
  return result + " (os error " + std::to_string(code) + ")";
}

}  // namespace nyra::system
