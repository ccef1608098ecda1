/*
 * Checks service lookups against the live service control manager, then the error mapping on its
 * own. The first test needs a machine where neither absent name is installed; the second feeds
 * codes straight to the mapping and touches no service.
 */
#include "platform/system/windows/windows_service_registry.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace nyra::system {
namespace {

TEST(WindowsServiceRegistry, AMissingServiceIsAbsentAndAServiceEveryWindowsHasIsPresent) {
  auto registry = make_windows_service_registry();
  EXPECT_EQ(registry->find_service("VBAudioVACMME"), ServiceLookup::kAbsent);
  EXPECT_EQ(registry->find_service("NyraNcNoSuchService"), ServiceLookup::kAbsent);
  // Plug and Play runs on every Windows, and under Wine.
  EXPECT_EQ(registry->find_service("PlugPlay"), ServiceLookup::kPresent);
}

TEST(WindowsServiceRegistry, OnlyTheNamedErrorsMeanAbsentOrRefused) {
  // ERROR_SUCCESS is listed because the mapping is for failed opens: even code 0 must give
  // kFailed, not kPresent.
  const struct {
    std::uint32_t error;
    ServiceLookup lookup;
  } cases[] = {
      {ERROR_SERVICE_DOES_NOT_EXIST, ServiceLookup::kAbsent},
      {ERROR_ACCESS_DENIED, ServiceLookup::kAccessDenied},
      {ERROR_INVALID_NAME, ServiceLookup::kFailed},
      {ERROR_INVALID_HANDLE, ServiceLookup::kFailed},
      {ERROR_SUCCESS, ServiceLookup::kFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(service_lookup_from_error(c.error), c.lookup) << c.error;
}

}  // namespace
}  // namespace nyra::system
