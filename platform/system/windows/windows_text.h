// Text at the edge of the Windows API: UTF-8 inside the program, UTF-16 at the calls, and the
// system's own sentence for an error code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nyra::system {

// Invalid sequences become U+FFFD in either direction.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

// "Access is denied. (os error 5)": the system's message for a Win32 error code, without its line
// end, and the code; "Unknown error (os error N)" when the system has no message for it.
std::string windows_error_text(std::uint32_t code);

}  // namespace nyra::system
