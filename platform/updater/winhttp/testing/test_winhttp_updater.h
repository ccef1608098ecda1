// The WinHTTP updater with test settings: the local test server's certificate pinned, a small
// package cap and the folder where installers are written.
#pragma once

#include "platform/updater/winhttp/winhttp_updater.h"

namespace nyra::updater::testing {

class TestWinHttpUpdaterFactory : public WinHttpUpdaterFactory {
 public:
  explicit TestWinHttpUpdaterFactory(UpdaterOptions options)
      : WinHttpUpdaterFactory(std::move(options)) {}
};

}  // namespace nyra::updater::testing
