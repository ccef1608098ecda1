// Private temporary folders on Linux: mkdtemp (mode 0700), files written read-only (0400, or 0500
// for a program) without following links, held as read-only descriptors opened relative to the
// held folder.
#pragma once

#include <memory>

#include "platform/system/private_files.h"

namespace nyra::system {

std::unique_ptr<PrivateFiles> make_linux_private_files();

}  // namespace nyra::system
