// An asset table built from the fourteen stand-in files in testing/stand_in_dist, for tests of the
// asset set and of everything that needs a context before the web interface is built.
#pragma once

#include <filesystem>

#include "src/context/embedded_assets.h"

namespace nyra::testing {

const AssetTable& stand_in_asset_table();

// The folder the stand-in table was built from.
std::filesystem::path stand_in_dist_folder();

}  // namespace nyra::testing
