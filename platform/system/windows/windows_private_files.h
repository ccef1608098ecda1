// Private temporary folders on Windows: a new folder whose access list admits only its owner, files
// written and then marked read-only, and handles that share reading only, so that while a folder or
// file is held nothing can change, rename or delete it.
#pragma once

#include <memory>

#include "platform/system/private_files.h"

namespace nyra::system {

std::unique_ptr<PrivateFiles> make_windows_private_files();

}  // namespace nyra::system
