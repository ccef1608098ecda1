// The updater over libcurl (HTTPS only, redirects included), minisign signatures checked with
// libsodium and packages unpacked with libarchive. The product trusts the system's certificate
// store only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/updater/updater.h"

namespace nyra::updater {

struct CurlUpdaterOptions {
  // A package announced or received beyond this many bytes is refused.
  std::uint64_t max_package_bytes = std::uint64_t{NYRA_UPDATE_MAX_PACKAGE_MIB} << 20;
  // Where the installer's folder is made; empty: the system's temporary folder.
  std::filesystem::path temp_parent;
  // Certificates trusted besides the system's; empty in the product.
  std::string ca_file;
};

class CurlUpdaterFactory : public UpdaterFactory {
 public:
  CurlUpdaterFactory() = default;
  Result<std::unique_ptr<Updater>> make(const UpdaterSettings& settings) const override;
  Result<> start_program_again() const override;

 protected:
  explicit CurlUpdaterFactory(CurlUpdaterOptions options) : options_(std::move(options)) {}

 private:
  CurlUpdaterOptions options_;
};

}  // namespace nyra::updater
