// Services on Windows: the service control manager of the local computer is opened with connect
// access, then the service with query-status access; only whether that open succeeds matters.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/system/service_registry.h"

namespace nyra::system {

// What a failed open means: ERROR_SERVICE_DOES_NOT_EXIST (1060) that the service is absent,
// ERROR_ACCESS_DENIED (5) a refusal, any other error a failed query.
ServiceLookup service_lookup_from_error(std::uint32_t error);

std::unique_ptr<ServiceRegistry> make_windows_service_registry();

}  // namespace nyra::system
