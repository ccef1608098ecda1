#include "platform/system/windows/windows_opener.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <cstdint>
#include <string>

#include "platform/system/windows/windows_text.h"

namespace nyra::system {
namespace {

class WindowsOpener final : public Opener {
 public:
  Result<> open_url(std::string_view address) const override {
    // Some handlers are reached through COM; a thread already in an apartment keeps its own.
    const HRESULT joined =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring wide = wide_from_utf8(address);
    const auto answer = reinterpret_cast<std::intptr_t>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    const DWORD error = ::GetLastError();
    if (SUCCEEDED(joined)) ::CoUninitialize();
    if (answer > 32) return {};
    // Values of 32 and below are old error codes; the reason is normally in the last error too.
    std::uint32_t code = error;
    if (code == ERROR_SUCCESS) {
      code = answer == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION : static_cast<std::uint32_t>(answer);
    }
    return fail("Cannot open " + std::string(address) + ": " + windows_error_text(code));
  }
};

}  // namespace

std::unique_ptr<Opener> make_windows_opener() { return std::make_unique<WindowsOpener>(); }

}  // namespace nyra::system
