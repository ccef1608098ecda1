// The browser shell's test program against an update stand-in: with NYRA_UPDATE_ENDPOINT,
// NYRA_UPDATE_PUBKEY and NYRA_UPDATE_CA_FILE set, updates are checked at that endpoint, verified
// with that key and fetched trusting that certificate, whatever the configuration holds.
#pragma once

#include <memory>

#include "base/core/error.h"
#include "platform/updater/updater.h"

namespace nyra::testing {

inline constexpr const char* kUpdateEndpointVariable = "NYRA_UPDATE_ENDPOINT";
inline constexpr const char* kUpdatePubkeyVariable = "NYRA_UPDATE_PUBKEY";
inline constexpr const char* kUpdateCaFileVariable = "NYRA_UPDATE_CA_FILE";

// The product's updater when none of the three is set; the stand-in's when all are; a sentence
// naming what is missing otherwise.
Result<std::shared_ptr<const updater::UpdaterFactory>> updater_factory_from_environment();

}  // namespace nyra::testing
