// Services on Linux: there is no Windows service control manager, so no Windows driver service
// ever exists here. Tests steer a simulated registry instead (sim/sim_machine.h).
#pragma once

#include <memory>

#include "platform/system/service_registry.h"

namespace nyra::system {

std::unique_ptr<ServiceRegistry> make_linux_service_registry();

}  // namespace nyra::system
