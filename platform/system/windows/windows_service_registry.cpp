/*
 * Tells whether a service is installed by trying to open it, and turns the error of a failed open
 * into a lookup result. A service counts as absent only when the system says that it does not
 * exist; trouble reaching the service manager is reported as denied or failed.
 */
#include "platform/system/windows/windows_service_registry.h"

// clang-format off
#include <windows.h>
#include <winsvc.h>
// clang-format on

#include <string>

#include "platform/system/windows/windows_text.h"

namespace nyra::system {
namespace {

// Closes a service control handle; a failed close is ignored.
struct ServiceHandle {
  explicit ServiceHandle(SC_HANDLE opened) : handle(opened) {}
  SC_HANDLE handle = nullptr;
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (handle != nullptr) ::CloseServiceHandle(handle);
  }
};

class WindowsServiceRegistry final : public ServiceRegistry {
 public:
  ServiceLookup find_service(std::string_view name) const override {
    // Declared before the service handle, so it is closed after it.
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.handle == nullptr) {
      return ::GetLastError() == ERROR_ACCESS_DENIED ? ServiceLookup::kAccessDenied
                                                     : ServiceLookup::kFailed;
    }
    const std::wstring wide = wide_from_utf8(name);
    // Opening is the whole test: the status is never queried, so a stopped service is present too.
    const ServiceHandle service(::OpenServiceW(manager.handle, wide.c_str(), SERVICE_QUERY_STATUS));
    if (service.handle == nullptr) return service_lookup_from_error(::GetLastError());
    return ServiceLookup::kPresent;
  }
};

}  // namespace

ServiceLookup service_lookup_from_error(std::uint32_t error) {
  switch (error) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return ServiceLookup::kAbsent;
    case ERROR_ACCESS_DENIED:
      return ServiceLookup::kAccessDenied;
    // Other errors, such as an invalid service name, must not pass for an absent service.
    default:
      return ServiceLookup::kFailed;
  }
}

std::unique_ptr<ServiceRegistry> make_windows_service_registry() {
  return std::make_unique<WindowsServiceRegistry>();
}

}  // namespace nyra::system
