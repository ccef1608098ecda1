/*
 * Returns the folder path the build supplies as NYRA_STAND_IN_DIST.
 */
#include "src/context/testing/stand_in_assets.h"

namespace nyra::testing {

std::filesystem::path stand_in_dist_folder() { return NYRA_STAND_IN_DIST; }

}  // namespace nyra::testing
