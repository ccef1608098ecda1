/*
 * Runs an HTTPS server on a background thread. The constructor makes and loads the certificate,
 * routes are added next, and start() binds a port and waits until the server is running. Requests
 * are logged on the server's threads, so the list of paths is shared with paths_seen() under a
 * mutex.
 */
#include "platform/updater/testing/https_server.h"

#include <cstdlib>

#include "base/core/fault.h"
#include "testing/eventually.h"

namespace nyra::updater::testing {

void run_or_fault(const std::string& command) {
  // A shell that cannot be started gives -1, which counts as a failure too.
  if (std::system(command.c_str()) != 0) raise_fault("test command failed: " + command);
}

HttpsServer::HttpsServer(const std::filesystem::path& folder) {
  const auto key = (folder / "server-key.pem").string();
  ca_file_ = (folder / "server-cert.pem").string();
  run_or_fault(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + ca_file_ + "' 2>/dev/null");
  server_ = std::make_unique<httplib::SSLServer>(ca_file_.c_str(), key.c_str());
  if (!server_->is_valid()) raise_fault("the test HTTPS server cannot load its certificate");
  server_->set_tcp_nodelay(true);
  server_->set_logger([this](const httplib::Request& request, const httplib::Response&) {
    std::lock_guard lock(mutex_);
    paths_.push_back(request.path);
  });
}

void HttpsServer::start() {
  // The port is bound here and not on the new thread, so a failure reaches the caller and url()
  // has its port once start() returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) raise_fault("the test HTTPS server cannot bind");
  auto thread = NamedThread::spawn("https-test", [this] { server_->listen_after_bind(); });
  if (!thread) raise_fault(thread.error().message);
  thread_ = std::move(*thread);
  // stop() only reaches a server that has entered its accept loop.
  if (!nyra::testing::eventually([this] { return server_->is_running(); })) {
    raise_fault("the test HTTPS server did not start");
  }
}

HttpsServer::~HttpsServer() {
  // stop() makes listen_after_bind() return, which lets the join end. The join has to come before
  // the members are destroyed, because the logger uses mutex_ and paths_. Without a start() there
  // is no thread to join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> HttpsServer::paths_seen() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

}  // namespace nyra::updater::testing
