// The updater apart from its HTTPS client: the service's answer, the download with its progress and
// limits, the signature check, the installer written out and started. Each system gives it a
// transport (libcurl on Linux, WinHTTP on Windows) and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/updater/updater.h"

namespace nyra::updater {

// Where one GET's final response goes.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // The final response's status and the length it announced (Content-Length, parse_content_length).
  // False: its body is not wanted, and the transfer ends there.
  virtual bool head(long status, std::optional<std::uint64_t> total) = 0;
  // The next piece of that body. False ends the transfer.
  virtual bool body(std::span<const std::uint8_t> bytes) = 0;
};

// HTTPS GET, the system's part of the updater.
class Transport {
 public:
  virtual ~Transport() = default;
  // Fetches `url` over HTTPS, following redirects to https addresses only, and answers the final
  // response's status, also when the receiver refused its head. Fails when no trusted response
  // arrives or the transfer breaks. Thread: any; blocks.
  virtual Result<long> get(const std::string& url, bool accept_json, Receiver& receiver) = 0;
};

struct UpdaterOptions {
  // A package announced or received beyond this many bytes is refused.
  std::uint64_t max_package_bytes = std::uint64_t{NYRA_UPDATE_MAX_PACKAGE_MIB} << 20;
  // Where the installer's folder is made; empty: the system's temporary folder.
  std::filesystem::path temp_parent;
  // A certificate (PEM file) trusted for the update server besides the system's store; empty in
  // the product.
  std::string ca_file;
};

using TransportMaker = std::function<Result<std::unique_ptr<Transport>>(const UpdaterOptions&)>;

class PackageUpdaterFactory : public UpdaterFactory {
 public:
  // Fails when the settings name no single https endpoint, the key is not a minisign Ed25519 public
  // key, the version is not a semantic version, or the transport cannot start.
  Result<std::unique_ptr<Updater>> make(const UpdaterSettings& settings) const override;
  Result<> start_program_again() const override;

 protected:
  PackageUpdaterFactory(UpdaterOptions options, TransportMaker transport)
      : options_(std::move(options)), transport_(std::move(transport)) {}

 private:
  UpdaterOptions options_;
  TransportMaker transport_;
};

}  // namespace nyra::updater
