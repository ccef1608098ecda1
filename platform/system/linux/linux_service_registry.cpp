/*
 * Answers each service lookup with `kAbsent`, whatever the name, so code written against
 * `ServiceRegistry` gets its answer without any system call.
 */
#include "platform/system/linux/linux_service_registry.h"

namespace nyra::system {
namespace {

class LinuxServiceRegistry final : public ServiceRegistry {
 public:
  ServiceLookup find_service(std::string_view /*name*/) const override {
    return ServiceLookup::kAbsent;
  }
};

}  // namespace

std::unique_ptr<ServiceRegistry> make_linux_service_registry() {
  return std::make_unique<LinuxServiceRegistry>();
}

}  // namespace nyra::system
