// A local HTTPS server for updater tests: cpp-httplib on 127.0.0.1 at a free port, with a key and a
// self-signed certificate for 127.0.0.1 made by `openssl` when the server is made.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/named_thread.h"

namespace nyra::updater::testing {

class HttpsServer {
 public:
  // Makes the certificate in `folder`. Register routes on `routes()`, then `start()`.
  explicit HttpsServer(const std::filesystem::path& folder);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::Server& routes() { return *server_; }
  void start();

  // "https://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;
  int port() const { return port_; }
  // The certificate to trust.
  const std::string& ca_file() const { return ca_file_; }
  // Paths of the requests answered so far, in order.
  std::vector<std::string> paths_seen() const;

 private:
  std::string ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  NamedThread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// Runs a shell command line; a non-zero status fails the calling test's set-up with a fault.
void run_or_fault(const std::string& command);

}  // namespace nyra::updater::testing
