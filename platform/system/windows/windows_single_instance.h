// The single-instance objects on Windows: the session-local auto-reset event
// "Local\{id}-activate" (the channel) and the mutex "Local\{id}-instance" (the lease), which is
// never waited on: the lease is the mutex's existence while the first instance holds a handle.
#pragma once

#include <memory>

#include "platform/system/single_instance.h"

namespace nyra::system {

std::unique_ptr<SingleInstanceObjects> make_windows_single_instance();

}  // namespace nyra::system
