// The bridge status record as the interface reads it: one compact JSON object.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "src/bridge/bridge_shared.h"

namespace nyra {

// One compact JSON object with the 30 keys in interface order.
std::string serialize_bridge_status(const BridgeStatus& status);

// The same record as a JSON value with the same keys in the same order, for replies that carry it
// without writing and reading it back: its `dump()` is `serialize_bridge_status`'s text.
nlohmann::ordered_json bridge_status_value(const BridgeStatus& status);

// The shortest decimal that reads back as the same float, always with a fraction or exponent
// ("-120.0"); non-finite values become null.
std::string json_float(float value);

}  // namespace nyra
