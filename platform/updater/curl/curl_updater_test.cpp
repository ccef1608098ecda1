#include "platform/updater/curl/curl_updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/updater/curl/package.h"
#include "platform/updater/testing/https_server.h"
#include "platform/updater/testing/signing.h"
#include "platform/updater/testing/test_curl_updater.h"
#include "testing/eventually.h"

namespace nyra::updater {
namespace {
namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::read_file;

constexpr const char* kPath =
    "/api/products/nyra-nc/updater/{{target}}/{{arch}}/{{current_version}}";
constexpr std::uint64_t kCap = 1 << 20;

class CurlUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::move(TempFolder::create(fs::temp_directory_path()).value());
    temp_parent_ = work_.path() / "tmp";
    fs::create_directories(temp_parent_);
    key_ = testing::make_key(work_.path(), "release");
    other_ = testing::make_key(work_.path(), "other");

    // The packaged installer records its arguments and working folder.
    record_ = work_.path() / "installer-record";
    const auto program = work_.path() / "installer" / "nyra-nc-setup";
    fs::create_directories(program.parent_path());
    // Padding makes the package span many chunks.
    testing::write_program(program,
                           "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                               record_.string() + ".tmp'\nmv '" + record_.string() + ".tmp' '" +
                               record_.string() + "'\nexit 0\n" + padding(40000));
    const auto package_path = work_.path() / "package.tar.gz";
    testing::make_package(program, package_path);
    package_ = read_file(package_path);
    signature_ = testing::sign_file(key_, package_path);
    other_signature_ = testing::sign_file(other_, package_path);

    server_ = std::make_unique<HttpsServer>(work_.path());
    add_routes(server_->routes());
    server_->start();
  }

  static std::string padding(std::size_t lines) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += "# " + std::to_string(i * 2654435761u) + "\n";
    return text;
  }

  void add_routes(httplib::Server& routes) {
    routes.Get("/api/products/nyra-nc/updater/linux/x86_64/0.1.11",
               [this](const httplib::Request&, httplib::Response& response) {
                 std::lock_guard lock(mutex_);
                 response.status = answer_status_;
                 if (!answer_body_.empty()) response.set_content(answer_body_, "application/json");
               });
    routes.Get("/package", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(package_, "application/gzip");
    });
    routes.Get("/chunked", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/gzip", [this](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= package_.size()) {
              sink.done();
            } else {
              sink.write(package_.data() + offset,
                         std::min<std::size_t>(9000, package_.size() - offset));
            }
            return true;
          });
    });
    routes.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("not here", "text/plain");
    });
    routes.Get("/short", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(
          package_.size(), "application/gzip",
          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;  // closes the connection halfway
            sink.write(package_.data(), package_.size() / 2);
            return true;
          });
    });
    routes.Get("/announced-over-cap", [](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(kCap + 1, "application/gzip",
                                    [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                      const std::string zeros(std::min<std::size_t>(length, 65536),
                                                              '\0');
                                      sink.write(zeros.data(), zeros.size());
                                      return true;
                                    });
    });
    routes.Get("/chunked-over-cap", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/gzip",
                                            [](std::size_t offset, httplib::DataSink& sink) {
                                              if (offset > 4 * kCap) return false;
                                              const std::string zeros(65536, '\0');
                                              sink.write(zeros.data(), zeros.size());
                                              return true;
                                            });
    });
    routes.Get("/to-package", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(server_->url("/package"));
    });
    routes.Get("/to-http", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("http://127.0.0.1:" + std::to_string(server_->port()) + "/package");
    });
  }

  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    answer_status_ = status;
    answer_body_ = std::move(body);
  }

  UpdaterSettings settings() const { return {{server_->url(kPath)}, key_.pubkey, "0.1.11"}; }

  std::unique_ptr<Updater> updater(std::uint64_t cap = kCap) const {
    testing::TestCurlUpdaterFactory factory({cap, temp_parent_, server_->ca_file()});
    auto made = factory.make(settings());
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::move(*made) : nullptr;
  }

  UpdateDescription update(std::string path, std::string signature) const {
    return {"0.2.0", std::nullopt, server_->url(path), testing::base64(signature)};
  }

  struct Install {
    Result<InstallEnd> result;
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    int launches = 0;
  };
  Install install(const UpdateDescription& description, std::uint64_t cap = kCap) {
    Install outcome{fail("not run"), {}, 0};
    auto u = updater(cap);
    outcome.result =
        u->download_and_install(description,
                                [&](std::size_t length, std::optional<std::uint64_t> total) {
                                  outcome.chunks.emplace_back(length, total);
                                },
                                {[&] { ++outcome.launches; }});
    return outcome;
  }

  TempFolder work_;
  fs::path temp_parent_;
  fs::path record_;
  testing::TestKey key_;
  testing::TestKey other_;
  std::string package_;
  std::string signature_;
  std::string other_signature_;
  std::unique_ptr<HttpsServer> server_;
  std::mutex mutex_;
  int answer_status_ = 204;
  std::string answer_body_;
};

TEST_F(CurlUpdaterTest, ChecksTheService) {
  const auto body = [](const char* version, const char* notes_and_url) {
    return std::string(R"({"version":")") + version + "\"," + notes_and_url +
           R"(,"signature":"c2ln"})";
  };
  auto u = updater();
  ASSERT_TRUE(u);

  answer(204, "");
  EXPECT_EQ(u->check(), std::nullopt);

  answer(200, body("0.2.0", R"("notes":"Faster start","url":"https://x/p")"));
  auto offered = u->check();
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_EQ((*offered)->notes, "Faster start");
  EXPECT_EQ((*offered)->url, "https://x/p");

  answer(200, body("0.2.0", R"("url":"https://x/p")"));
  offered = u->check();
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->notes, std::nullopt);

  for (const auto* version : {"0.1.11", "0.1.10", "0.0.99"}) {
    answer(200, body(version, R"("url":"https://x/p")"));
    EXPECT_EQ(u->check(), std::nullopt) << version;
  }

  const struct {
    int status;
    std::string body;
  } failures[] = {
      {404, ""},
      {500, body("0.2.0", R"("url":"https://x/p")")},
      {200, "{not json"},
      {200, R"({"version":"0.2.0","signature":"c2ln"})"},
      {200, body("0.2", R"("url":"https://x/p")")},
  };
  for (const auto& f : failures) {
    answer(f.status, f.body);
    EXPECT_FALSE(u->check()) << f.status << " " << f.body;
  }

  const auto paths = server_->paths_seen();
  ASSERT_FALSE(paths.empty());
  EXPECT_TRUE(paths.back().ends_with("/linux/x86_64/0.1.11")) << paths.back();
}

TEST_F(CurlUpdaterTest, CheckFailsWithoutAReachableTrustedServer) {
  answer(204, "");
  // The product's updater trusts the system's store only, which does not hold the test certificate.
  auto product = CurlUpdaterFactory().make(settings());
  ASSERT_TRUE(product);
  EXPECT_FALSE((*product)->check());

  // A port nobody listens on.
  auto closed = settings();
  const int port = server_->port();
  server_.reset();
  closed.endpoints = {"https://127.0.0.1:" + std::to_string(port) + kPath};
  auto refused = testing::TestCurlUpdaterFactory({kCap, temp_parent_, ""}).make(closed);
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)->check());
}

TEST_F(CurlUpdaterTest, RefusesSettingsItCannotTrust) {
  const auto with = [&](std::vector<std::string> endpoints, std::string pubkey) {
    return UpdaterSettings{std::move(endpoints), std::move(pubkey), "0.1.11"};
  };
  const std::string https = server_->url(kPath);
  const std::string http = "http://127.0.0.1:" + std::to_string(server_->port()) + kPath;
  const UpdaterSettings refused[] = {
      with({http}, key_.pubkey),
      with({"ftp://127.0.0.1/x"}, key_.pubkey),
      with({}, key_.pubkey),
      with({https}, ""),
      with({https}, key_.pubkey.substr(4)),
      with({https}, testing::base64("untrusted comment: x\nnot a key\n")),
      {{https}, key_.pubkey, "0.1"},
  };
  for (const auto& s : refused) {
    EXPECT_FALSE(CurlUpdaterFactory().make(s)) << s.endpoints.size() << " " << s.pubkey;
  }
}

TEST_F(CurlUpdaterTest, InstallsASignedPackageWithProgress) {
  for (const auto* path : {"/package", "/chunked", "/to-package"}) {
    fs::remove(record_);
    const auto outcome = install(update(path, signature_));
    ASSERT_TRUE(outcome.result) << path << ": " << outcome.result.error().message;
    EXPECT_EQ(*outcome.result, InstallEnd::kInstallerStarted);
    EXPECT_EQ(outcome.launches, 1);

    // Every chunk reports the announced length, or none for a chunked answer; the chunks add up to
    // the package.
    ASSERT_GT(outcome.chunks.size(), 1u) << path;
    std::uint64_t sum = 0;
    for (const auto& [length, total] : outcome.chunks) {
      EXPECT_GT(length, 0u);
      sum += length;
      if (std::string(path) == "/chunked") {
        EXPECT_EQ(total, std::nullopt);
      } else {
        EXPECT_EQ(total, package_.size());
      }
    }
    EXPECT_EQ(sum, package_.size());

    ASSERT_TRUE(nyra::testing::eventually([&] { return fs::exists(record_); })) << path;
    const auto folders = std::vector(fs::directory_iterator(temp_parent_), {});
    ASSERT_EQ(folders.size(), 1u);
    const auto self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(read_file(record_), folders[0].path().string() + "\n--passive\n--wait-pid\n" +
                                      std::to_string(::getpid()) + "\n--restart\n" + self.string() +
                                      "\n");
    fs::remove_all(folders[0].path());
  }
}

TEST_F(CurlUpdaterTest, InstallsNothingThatFailsVerificationOrDownload) {
  auto flipped_path = work_.path() / "flipped.tar.gz";
  auto flipped = package_;
  flipped[flipped.size() / 2] ^= 0x10;
  testing::write_program(flipped_path, flipped);
  auto comment = signature_;
  comment.replace(comment.find("nyra test package"), 4, "NYRA");

  const struct {
    const char* what;
    UpdateDescription description;
    std::uint64_t cap = kCap;
  } cases[] = {
      {"signature of other data", update("/package", testing::sign_file(key_, flipped_path))},
      {"another key's signature under our key id",
       update("/package", testing::with_key_id_of(other_signature_, key_))},
      {"key id mismatch", update("/package", other_signature_)},
      {"truncated signature", update("/package", signature_.substr(0, signature_.size() - 20))},
      {"altered trusted comment", update("/package", comment)},
      {"signature not Base64", {"0.2.0", std::nullopt, server_->url("/package"), "%%%"}},
      {"download 404", update("/missing", signature_)},
      {"connection closed early", update("/short", signature_)},
      {"redirect to http", update("/to-http", signature_)},
      {"http address",
       {"0.2.0", std::nullopt, "http://127.0.0.1:" + std::to_string(server_->port()) + "/package",
        testing::base64(signature_)}},
      {"announced length over the cap", update("/announced-over-cap", signature_)},
      {"body over the cap", update("/chunked-over-cap", signature_)},
      {"package over the cap", update("/package", signature_), package_.size() - 1},
  };
  for (const auto& c : cases) {
    fs::remove(record_);
    const auto outcome = install(c.description, c.cap);
    EXPECT_FALSE(outcome.result) << c.what;
    EXPECT_EQ(outcome.launches, 0) << c.what;
    EXPECT_TRUE(fs::is_empty(temp_parent_)) << c.what;
    std::uint64_t received = 0;
    for (const auto& chunk : outcome.chunks) received += chunk.first;
    EXPECT_LE(received, c.cap) << c.what;
    if (std::string_view(c.what) == "announced length over the cap") {
      EXPECT_TRUE(outcome.chunks.empty()) << "refused before the body";
    }
  }
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace nyra::updater
