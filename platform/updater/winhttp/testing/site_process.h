// The update site of platform/updater/testing/update_site_process.py for the Windows updater's
// tests: Wine starts the script as a process of the build machine, which serves HTTPS on loopback.
// Under Wine only: a Windows machine has no such script to start.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace nyra::updater::testing {

class SiteProcess {
 public:
  // Starts the site in `folder` (a Windows path), its packages holding `installer`, and waits for
  // it to listen. `ready()` tells whether it does; `problem()` why not.
  SiteProcess(const std::filesystem::path& folder, const std::filesystem::path& installer,
              std::uint64_t cap);
  // Closes the control connection and waits for the site's process to end.
  ~SiteProcess();
  SiteProcess(const SiteProcess&) = delete;
  SiteProcess& operator=(const SiteProcess&) = delete;

  bool ready() const { return control_ != INVALID_SOCKET; }
  const std::string& problem() const { return problem_; }

  // "https://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;
  int port() const { return port_; }
  // The server's certificate, and another one made like it.
  std::filesystem::path ca_file() const { return folder_ / "server-cert.pem"; }
  std::filesystem::path other_ca_file() const { return folder_ / "other-cert.pem"; }
  const std::string& pubkey() const { return pubkey_; }
  // Base64 of signature files: "package" and "bare" by the release key, "other_key" (the package
  // by another key), "other_data" (the release key's signature of the package with a bit flipped).
  std::string signature(const std::string& name) const { return signatures_.at(name); }
  // Bytes of /package.zip ("package") and /setup.exe ("bare").
  std::uint64_t size(const std::string& name) const { return sizes_.at(name); }

  // The check answers `status` with `body` (none when empty); whether the site took it.
  bool answer(int status, const std::string& body);

 private:
  std::filesystem::path folder_;
  std::string problem_;
  SOCKET control_ = INVALID_SOCKET;
  bool started_ = false;
  int port_ = 0;
  std::string pubkey_;
  std::map<std::string, std::string> signatures_;
  std::map<std::string, std::uint64_t> sizes_;
};

// A loopback port that nothing listens on.
int closed_port();

}  // namespace nyra::updater::testing
