// Full Unicode lower-casing of UTF-8 text (every script, final sigma and dotted capital I
// included), as device names need before their keyword tests.
#pragma once

#include <string>
#include <string_view>

namespace nyra::bridge_internal {

// Thread: any; real-time safe: no (allocates).
std::string unicode_lower(std::string_view text);

}  // namespace nyra::bridge_internal
