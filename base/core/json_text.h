// JSON text for records that carry outside text (device names, system error messages): bytes that
// are not valid UTF-8 become U+FFFD instead of ending the program with an exception.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace nyra {

// Compact JSON of `value` with invalid UTF-8 replaced. Thread: any; real-time safe: no.
template <typename Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nyra
