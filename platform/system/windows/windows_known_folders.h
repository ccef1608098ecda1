// Known folders on Windows: SHGetKnownFolderPath(FOLDERID_LocalAppData) for local application
// data, GetTempPathW for temporary files.
#pragma once

#include <memory>

#include "platform/system/known_folders.h"

namespace nyra::system {

std::unique_ptr<KnownFolders> make_windows_known_folders();

}  // namespace nyra::system
