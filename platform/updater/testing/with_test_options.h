// An updater factory of the product made with test options (a certificate to trust, a small
// package cap, the folder where installers are written), which only tests may set.
#pragma once

#include <utility>

#include "platform/updater/common/package_updater.h"

namespace nyra::updater::testing {

template <typename Factory>
class WithTestOptions : public Factory {
 public:
  explicit WithTestOptions(UpdaterOptions options) : Factory(std::move(options)) {}
};

}  // namespace nyra::updater::testing
