// The system's registry of services: whether a named (driver) service exists.
//
// Windows answers through the service control manager (OpenSCManagerW with connect access, then
// OpenServiceW with query-status access; only whether the open succeeds matters).
#pragma once

#include <cstdint>
#include <string_view>

namespace nyra::system {

enum class ServiceLookup : std::uint8_t {
  kPresent,       // the service exists
  kAbsent,        // the registry answered that no such service exists
  kAccessDenied,  // the registry refused access (manager or service)
  kFailed,        // the registry could not be asked, or answered another failure
};

class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // Thread: any; blocks only for the query.
  virtual ServiceLookup find_service(std::string_view name) const = 0;
};

}  // namespace nyra::system
