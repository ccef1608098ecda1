// The updater over libcurl (HTTPS only, redirects included). The product trusts the system's
// certificate store only.
#pragma once

#include "platform/updater/common/package_updater.h"

namespace nyra::updater {

class CurlUpdaterFactory : public PackageUpdaterFactory {
 public:
  CurlUpdaterFactory() : CurlUpdaterFactory(UpdaterOptions{}) {}

 protected:
  explicit CurlUpdaterFactory(UpdaterOptions options);
};

}  // namespace nyra::updater
