// Known folders on Linux: the XDG data home for local application data, TMPDIR for temporary files.
#pragma once

#include <functional>
#include <memory>

#include "platform/system/known_folders.h"

namespace nyra::system {

// Reads one environment variable; null when unset. Tests pass their own table.
using EnvLookup = std::function<const char*(const char*)>;

// local_app_data: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share, else the
// account's home folder from the password database joined with .local/share.
// temp_folder: $TMPDIR when it is an absolute path, else /tmp.
std::unique_ptr<KnownFolders> make_linux_known_folders(EnvLookup env = {});

}  // namespace nyra::system
