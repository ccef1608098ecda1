#include "platform/system/windows/windows_known_folders.h"

// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <string>

namespace nyra::system {
namespace {

class WindowsKnownFolders final : public KnownFolders {
 public:
  Result<std::filesystem::path> local_app_data() const override {
    wchar_t* text = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &text);
    // The text is the caller's to free even when the call fails.
    std::filesystem::path folder = SUCCEEDED(result) && text != nullptr ? text : L"";
    ::CoTaskMemFree(text);
    if (folder.empty()) return fail("The local application data folder cannot be determined.");
    return folder;
  }

  Result<std::filesystem::path> temp_folder() const override {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
      const DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
      if (length == 0) return fail("The temporary folder cannot be determined.");
      if (length < buffer.size()) {
        buffer.resize(length);
        break;
      }
      buffer.assign(length + 1, L'\0');
    }
    // GetTempPathW ends the folder with a separator; the path names the folder itself.
    std::filesystem::path folder(buffer);
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder;
  }
};

}  // namespace

std::unique_ptr<KnownFolders> make_windows_known_folders() {
  return std::make_unique<WindowsKnownFolders>();
}

}  // namespace nyra::system
