/*
 * Runs the updater over libcurl against a local HTTPS server, from the check through the download
 * to a started installer. Each test gets its own working folder, server and signed package from
 * the fixture. The installer in that package writes a record of its working folder and arguments,
 * and the tests use the presence and content of that record to tell whether it ran and how. One
 * test goes through the successful installs; another goes through altered signatures, broken
 * downloads and exceeded limits and expects nothing to be installed.
 */
#include "platform/updater/curl/curl_updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/updater/common/package.h"
#include "platform/updater/testing/install_run.h"
#include "platform/updater/testing/signing.h"
#include "platform/updater/testing/test_curl_updater.h"
#include "platform/updater/testing/update_site.h"
#include "testing/eventually.h"

namespace nyra::updater {
namespace {
namespace fs = std::filesystem;
using testing::read_file;

// 1 MiB, 1048576 bytes: the limit the site is built with and the updater's default limit in these
// tests.
constexpr std::uint64_t kCap = 1 << 20;

class CurlUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working folder comes first because the paths and the site below are built inside it.
    work_ = std::move(TempFolder::create(fs::temp_directory_path()).value());
    temp_parent_ = work_.path() / "tmp";
    // The parent must exist beforehand, as mkdtemp makes only the last folder of its path.
    fs::create_directories(temp_parent_);
    record_ = work_.path() / "installer-record";
    site_ = std::make_unique<testing::UpdateSite>(work_.path(),
                                                  testing::recording_installer(record_), kCap);
  }

  UpdaterSettings settings() const {
    return {{site_->check_endpoint()}, site_->key.pubkey, "0.1.11"};
  }

  // A failed make fails the test and gives null, so callers have to test the pointer before using
  // it.
  std::unique_ptr<Updater> updater(std::uint64_t cap = kCap) const {
    testing::TestCurlUpdaterFactory factory({cap, temp_parent_, site_->server->ca_file()});
    auto made = factory.make(settings());
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::move(*made) : nullptr;
  }

  // Takes the signature file's raw text and encodes it as the service would; a test that needs
  // invalid Base64 has to fill in the description itself.
  UpdateDescription update(std::string path, std::string signature) const {
    return {"0.2.0", std::nullopt, site_->server->url(path), testing::base64(signature)};
  }

  testing::InstallRun install(const UpdateDescription& description, std::uint64_t cap = kCap) {
    auto u = updater(cap);
    // Without an updater the result is an empty InstallRun, and updater() has already recorded the
    // failure.
    return u ? testing::run_install(*u, description) : testing::InstallRun{};
  }

  // Declared first and so destroyed last: the site is gone before the folder it was built in is
  // deleted.
  TempFolder work_;
  fs::path temp_parent_;
  fs::path record_;
  std::unique_ptr<testing::UpdateSite> site_;
};

TEST_F(CurlUpdaterTest, ChecksTheService) {
  // The middle argument is raw JSON, so a case can leave out the notes as well as set them.
  const auto body = [](const char* version, const char* notes_and_url) {
    return std::string(R"({"version":")") + version + "\"," + notes_and_url +
           R"(,"signature":"c2ln"})";
  };
  auto u = updater();
  ASSERT_TRUE(u);

  site_->answer(204, "");
  EXPECT_EQ(u->check(), std::nullopt);

  site_->answer(200, body("0.2.0", R"("notes":"Faster start","url":"https://x/p")"));
  auto offered = u->check();
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_EQ((*offered)->notes, "Faster start");
  EXPECT_EQ((*offered)->url, "https://x/p");

  site_->answer(200, body("0.2.0", R"("url":"https://x/p")"));
  offered = u->check();
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->notes, std::nullopt);

  // 0.0.99 has the highest patch number of the three but a lower minor number, so it must not be
  // offered.
  for (const auto* version : {"0.1.11", "0.1.10", "0.0.99"}) {
    site_->answer(200, body(version, R"("url":"https://x/p")"));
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
    site_->answer(f.status, f.body);
    EXPECT_FALSE(u->check()) << f.status << " " << f.body;
  }

  // The last address requested shows that the template was filled with the platform and the
  // running version.
  const auto paths = site_->server->paths_seen();
  ASSERT_FALSE(paths.empty());
  EXPECT_TRUE(paths.back().ends_with("/linux/x86_64/0.1.11")) << paths.back();
}

TEST_F(CurlUpdaterTest, CheckFailsWithoutAReachableTrustedServer) {
  site_->answer(204, "");
  // The product's updater trusts the system's store only, which does not hold the test certificate.
  auto product = CurlUpdaterFactory().make(settings());
  ASSERT_TRUE(product);
  EXPECT_FALSE((*product)->check());

  // A port nobody listens on.
  auto closed = settings();
  // The port has to be read before the server is dropped; afterwards the same port serves as an
  // address where the connection is refused.
  const int port = site_->server->port();
  site_->server.reset();
  closed.endpoints = {"https://127.0.0.1:" + std::to_string(port) + testing::kTemplatePath};
  auto refused = testing::TestCurlUpdaterFactory({kCap, temp_parent_, ""}).make(closed);
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)->check());
}

// These settings must fail in make itself, before any request is sent.
TEST_F(CurlUpdaterTest, RefusesSettingsItCannotTrust) {
  const auto with = [&](std::vector<std::string> endpoints, std::string pubkey) {
    return UpdaterSettings{std::move(endpoints), std::move(pubkey), "0.1.11"};
  };
  const std::string https = site_->server->url(testing::kTemplatePath);
  const std::string http =
      "http://127.0.0.1:" + std::to_string(site_->server->port()) + testing::kTemplatePath;
  // Each entry spoils one thing and keeps the rest valid: the address scheme, the number of
  // endpoints, the key, or the version, where "0.1" lacks its third number.
  const UpdaterSettings refused[] = {
      with({http}, site_->key.pubkey),
      with({"ftp://127.0.0.1/x"}, site_->key.pubkey),
      with({}, site_->key.pubkey),
      with({https}, ""),
      with({https}, site_->key.pubkey.substr(4)),
      with({https}, testing::base64("untrusted comment: x\nnot a key\n")),
      {{https}, site_->key.pubkey, "0.1"},
  };
  for (const auto& s : refused) {
    EXPECT_FALSE(CurlUpdaterFactory().make(s)) << s.endpoints.size() << " " << s.pubkey;
  }
}

TEST_F(CurlUpdaterTest, InstallsASignedPackageWithProgress) {
  for (const auto* path : {"/package", "/chunked", "/to-package"}) {
    // Removes the previous round's record, which would otherwise satisfy the wait below before
    // this round's installer has run.
    fs::remove(record_);
    const auto outcome = install(update(path, site_->signature));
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
        EXPECT_EQ(total, site_->package.size());
      }
    }
    EXPECT_EQ(sum, site_->package.size());

    // The installer is a separate process that nobody waits for, so its record may appear some
    // time after install has returned.
    ASSERT_TRUE(nyra::testing::eventually([&] { return fs::exists(record_); })) << path;
    const auto folders = std::vector(fs::directory_iterator(temp_parent_), {});
    // The unpacked folder must still be there after the updater is gone, because the installer
    // runs from it.
    ASSERT_EQ(folders.size(), 1u);
    const auto self = fs::read_symlink("/proc/self/exe");
    // The first line is the installer's working folder, followed by one line per argument: the
    // process to wait for is this test, and the program to restart is its own executable.
    EXPECT_EQ(read_file(record_), folders[0].path().string() + "\n--passive\n--wait-pid\n" +
                                      std::to_string(::getpid()) + "\n--restart\n" + self.string() +
                                      "\n");
    // Leaves the parent empty, so the next round again finds exactly one folder.
    fs::remove_all(folders[0].path());
  }
}

TEST_F(CurlUpdaterTest, InstallsNothingThatFailsVerificationOrDownload) {
  auto flipped_path = work_.path() / "flipped.tar.gz";
  auto flipped = site_->package;
  // Flips a single bit and keeps the size, so a signature of this file is valid in itself and only
  // fails against the data actually served.
  flipped[flipped.size() / 2] ^= 0x10;
  testing::write_program(flipped_path, flipped);
  auto comment = site_->signature;
  // The replacement has the same length and leaves the package's own signature intact. minisign
  // signs the trusted comment separately, and that second signature has to catch the change.
  comment.replace(comment.find("nyra test package"), 4, "NYRA");

  // The case with the borrowed key id gets past a comparison of ids and can only be refused by the
  // signature calculation. The last case sets the limit one byte below the package's size, the
  // smallest excess there is.
  const struct {
    const char* what;
    UpdateDescription description;
    std::uint64_t cap = kCap;
  } cases[] = {
      {"signature of other data", update("/package", testing::sign_file(site_->key, flipped_path))},
      {"another key's signature under our key id",
       update("/package", testing::with_key_id_of(site_->other_signature, site_->key))},
      {"key id mismatch", update("/package", site_->other_signature)},
      {"truncated signature",
       update("/package", site_->signature.substr(0, site_->signature.size() - 20))},
      {"altered trusted comment", update("/package", comment)},
      {"signature not Base64", {"0.2.0", std::nullopt, site_->server->url("/package"), "%%%"}},
      {"download 404", update("/missing", site_->signature)},
      {"connection closed early", update("/short", site_->signature)},
      {"redirect to http", update("/to-http", site_->signature)},
      {"http address",
       {"0.2.0", std::nullopt,
        "http://127.0.0.1:" + std::to_string(site_->server->port()) + "/package",
        testing::base64(site_->signature)}},
      {"announced length over the cap", update("/announced-over-cap", site_->signature)},
      {"body over the cap", update("/chunked-over-cap", site_->signature)},
      {"package over the cap", update("/package", site_->signature), site_->package.size() - 1},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a record found afterwards belongs to the case just run.
    fs::remove(record_);
    testing::expect_nothing_installed(install(c.description, c.cap), c.what, temp_parent_, c.cap);
  }
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace nyra::updater
