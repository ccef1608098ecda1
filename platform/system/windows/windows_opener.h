// Opening addresses on Windows: ShellExecuteW with the verb "open" hands web addresses to the
// default browser and "ms-settings:" pages to the Settings app; the call returns once the handler
// has the address.
#pragma once

#include <memory>

#include "platform/system/opener.h"

namespace nyra::system {

std::unique_ptr<Opener> make_windows_opener();

}  // namespace nyra::system
