// An update site for tests: a local HTTPS server answering the update check and serving one signed
// package in several ways (with a length, chunked, redirected, cut short, over a cap), with a
// release key and a second key made at test time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/updater/testing/https_server.h"
#include "platform/updater/testing/signing.h"

namespace nyra::updater::testing {

// The check's path with the variables as the configuration holds them, and as this build asks.
inline constexpr const char* kTemplatePath =
    "/api/products/nyra-nc/updater/{{target}}/{{arch}}/{{current_version}}";
inline constexpr const char* kFilledPath = "/api/products/nyra-nc/updater/linux/x86_64/0.1.11";

// A shell script that writes its working folder and arguments, one a line, to `record` (whole
// once it exists).
std::string recording_installer(const std::filesystem::path& record);

class UpdateSite {
 public:
  // Routes: the check at kFilledPath; "/package" (Content-Length), "/chunked", "/to-package"
  // (redirect), "/to-http" (redirect to http), "/missing" (404), "/short" (closed halfway),
  // "/announced-over-cap" and "/chunked-over-cap" (beyond `cap` bytes).
  // The package holds `installer` as "nyra-nc-setup". Everything lives under `folder`.
  UpdateSite(const std::filesystem::path& folder, const std::string& installer, std::uint64_t cap);

  // The check answers `status` with `body` (none when empty).
  void answer(int status, std::string body);
  // The check offers `version` at `path` with the release key's signature.
  void offer(const std::string& version, const std::string& path);

  std::string check_endpoint() const { return server->url(kTemplatePath); }

  TestKey key;
  TestKey other_key;
  std::filesystem::path package_path;
  std::string package;
  std::string signature;        // the signature file by `key`
  std::string other_signature;  // by `other_key`
  std::unique_ptr<HttpsServer> server;

 private:
  void add_routes(std::uint64_t cap);
  std::mutex mutex_;
  int status_ = 204;
  std::string body_;
};

}  // namespace nyra::updater::testing
