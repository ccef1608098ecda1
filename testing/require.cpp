#include "testing/require.h"

#include <cstdlib>
#include <string_view>

namespace nyra::testing {

bool resources_required() {
  const char* value = std::getenv("NYRA_REQUIRE_RESOURCES");
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

}  // namespace nyra::testing
