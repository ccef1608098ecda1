// The libcurl updater with test settings: a certificate file to trust (the local test server's),
// a small package cap and the folder where installers are unpacked.
#pragma once

#include "platform/updater/curl/curl_updater.h"
#include "platform/updater/testing/with_test_options.h"

namespace nyra::updater::testing {

using TestCurlUpdaterFactory = WithTestOptions<CurlUpdaterFactory>;

}  // namespace nyra::updater::testing
