// The WinHTTP updater with test settings: the local test server's certificate pinned, a small
// package cap and the folder where installers are written.
#pragma once

#include "platform/updater/testing/with_test_options.h"
#include "platform/updater/winhttp/winhttp_updater.h"

namespace nyra::updater::testing {

using TestWinHttpUpdaterFactory = WithTestOptions<WinHttpUpdaterFactory>;

}  // namespace nyra::updater::testing
