// The current user's known folders: where per-user application data and temporary files live.
//
// Windows answers these through SHGetKnownFolderPath(FOLDERID_LocalAppData) and the temporary path;
// the Linux implementation (linux/linux_known_folders.h) follows the XDG base directories. Nothing
// here creates a folder: callers that write create what they need.
#pragma once

#include <filesystem>

#include "base/core/error.h"

namespace nyra::system {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The user's local application data folder (FOLDERID_LocalAppData); an application appends its
  // own identifier. Fails only when the folder cannot be determined. Thread: any.
  virtual Result<std::filesystem::path> local_app_data() const = 0;
  // The user's temporary folder. Thread: any.
  virtual Result<std::filesystem::path> temp_folder() const = 0;
};

}  // namespace nyra::system
