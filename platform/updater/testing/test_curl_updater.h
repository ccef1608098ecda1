// The libcurl updater with test settings: a certificate file to trust (the local test server's),
// a small package cap and the folder where installers are unpacked.
#pragma once

#include "platform/updater/curl/curl_updater.h"

namespace nyra::updater::testing {

class TestCurlUpdaterFactory : public CurlUpdaterFactory {
 public:
  explicit TestCurlUpdaterFactory(UpdaterOptions options)
      : CurlUpdaterFactory(std::move(options)) {}
};

}  // namespace nyra::updater::testing
