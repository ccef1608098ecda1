// The updater over WinHTTP: HTTPS only, redirects followed to https addresses only, the server's
// certificate judged by the system's certificate store.
#pragma once

#include "platform/updater/common/package_updater.h"

namespace nyra::updater {

class WinHttpUpdaterFactory : public PackageUpdaterFactory {
 public:
  WinHttpUpdaterFactory() : WinHttpUpdaterFactory(UpdaterOptions{}) {}

 protected:
  // With `ca_file` set, the server's certificate must be exactly that one (its name and issuer are
  // then not judged): how tests reach a local server whose certificate no store holds.
  explicit WinHttpUpdaterFactory(UpdaterOptions options);
};

}  // namespace nyra::updater
