/*
 * Builds a signed package and serves it over HTTPS in good and bad forms. The constructor makes
 * the keys, the program, the package and its signatures in that order, each from the one before,
 * and starts the server last. The download routes read the package without a lock, which holds as
 * long as it is not changed after that. The check's answer may change at any time through answer()
 * or offer(), so it is kept under the mutex.
 */
#include "platform/updater/testing/update_site.h"

#include <algorithm>

namespace nyra::updater::testing {
namespace fs = std::filesystem;

std::string recording_installer(const fs::path& record) {
  const std::string path = record.string();
  // The lines go to a .tmp file that is then renamed, so a test waiting for `record` never sees it
  // half written.
  return "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + path + ".tmp'\nmv '" +
         path + ".tmp' '" + path + "'\nexit 0\n";
}

namespace {

// Comment lines that make the package span many chunks.
std::string padding(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) text += "# " + std::to_string(i * 2654435761u) + "\n";
  return text;
}

}  // namespace

UpdateSite::UpdateSite(const fs::path& folder, const std::string& installer, std::uint64_t cap) {
  key = make_key(folder, "release");
  other_key = make_key(folder, "other");
  const auto program = folder / "installer" / "nyra-nc-setup";
  fs::create_directories(program.parent_path());
  // The padding follows the installer's text. After a script that ends in "exit 0", as
  // recording_installer() makes, the shell never gets to it.
  write_program(program, installer + padding(40000));
  package_path = folder / "package.tar.gz";
  make_package(program, package_path);
  package = read_file(package_path);
  signature = sign_file(key, package_path);
  other_signature = sign_file(other_key, package_path);

  server = std::make_unique<HttpsServer>(folder);
  // Routes are registered before start(), so no request can meet a half-filled table.
  add_routes(cap);
  server->start();
}

void UpdateSite::answer(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

void UpdateSite::offer(const std::string& version, const std::string& path) {
  // `version` and `path` go into the JSON unescaped, so they must not hold quotes or backslashes.
  // The signature file has several lines; as Base64 it needs no escaping.
  answer(200, R"({"version":")" + version + R"(","notes":null,"url":")" + server->url(path) +
                  R"(","signature":")" + base64(signature) + "\"}");
}

void UpdateSite::add_routes(std::uint64_t cap) {
  auto& routes = server->routes();
  routes.Get(kFilledPath, [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    response.status = status_;
    if (!body_.empty()) response.set_content(body_, "application/json");
  });
  routes.Get("/package", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(package, "application/gzip");
  });
  routes.Get("/chunked", [this](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/gzip", [this](std::size_t offset,
                                                                     httplib::DataSink& sink) {
      // `offset` is the number of body bytes sent so far. A package of 20000 bytes goes out as
      // 9000, 9000 and 2000, and the call at offset 20000 ends the body.
      if (offset >= package.size()) {
        sink.done();
      } else {
        sink.write(package.data() + offset, std::min<std::size_t>(9000, package.size() - offset));
      }
      return true;
    });
  });
  routes.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("not here", "text/plain");
  });
  routes.Get("/short", [this](const httplib::Request&, httplib::Response& response) {
    // The full size is announced but only half is sent, so the client can tell that the body is
    // incomplete.
    response.set_content_provider(package.size(), "application/gzip",
                                  [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;  // closes the connection halfway
                                    sink.write(package.data(), package.size() / 2);
                                    return true;
                                  });
  });
  routes.Get("/announced-over-cap", [cap](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(
        cap + 1, "application/gzip", [](std::size_t, std::size_t length, httplib::DataSink& sink) {
          const std::string zeros(std::min<std::size_t>(length, 65536), '\0');
          sink.write(zeros.data(), zeros.size());
          return true;
        });
  });
  routes.Get("/chunked-over-cap", [cap](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/gzip",
                                          [cap](std::size_t offset, httplib::DataSink& sink) {
                                            // No length is announced here, so a client has to
                                            // count what it receives. The limit ends the response
                                            // for one that does not stop: with a cap of 100000 the
                                            // last write starts at offset 393216, and the call at
                                            // 458752 gives up.
                                            if (offset > 4 * cap) return false;
                                            const std::string zeros(65536, '\0');
                                            sink.write(zeros.data(), zeros.size());
                                            return true;
                                          });
  });
  routes.Get("/to-package", [this](const httplib::Request&, httplib::Response& response) {
    // The address is built for each request, because the port is not known until the server has
    // started.
    response.set_redirect(server->url("/package"));
  });
  routes.Get("/to-http", [this](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("http://127.0.0.1:" + std::to_string(server->port()) + "/package");
  });
}

}  // namespace nyra::updater::testing
