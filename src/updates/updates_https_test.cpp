// The update commands with the real updater against a local HTTPS server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/updater/common/package.h"
#include "platform/updater/testing/test_curl_updater.h"
#include "platform/updater/testing/update_site.h"
#include "src/updates/testing/update_rig.h"
#include "src/updates/updates.h"
#include "testing/eventually.h"

namespace nyra::updates {
namespace {
namespace fs = std::filesystem;
using testing::UpdateRig;
using updater::UpdaterOptions;
using updater::testing::TestCurlUpdaterFactory;
using updater::testing::UpdateSite;
using Json = shell::Json;

// 1 << 20 is 1,048,576 bytes; the site and the updater's options are given the same number.
constexpr std::uint64_t kCap = 1 << 20;

class UpdatesOverHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::move(updater::TempFolder::create(fs::temp_directory_path()).value());
    temp_parent_ = work_.path() / "tmp";
    fs::create_directories(temp_parent_);
    // Set before the site is built, because the site's installer is made with this path.
    record_ = work_.path() / "record";
    site_ = std::make_unique<UpdateSite>(work_.path(),
                                         updater::testing::recording_installer(record_), kCap);
  }

  // Section and certificate file are parameters so that a test can build a differently configured
  // rig against the same running site.
  std::unique_ptr<UpdateRig> rig(Json section, std::string ca_file) {
    auto factory = std::make_shared<TestCurlUpdaterFactory>(
        UpdaterOptions{kCap, temp_parent_, std::move(ca_file)});
    return std::make_unique<UpdateRig>(std::move(factory), std::move(section));
  }
  std::unique_ptr<UpdateRig> rig() { return rig(section(), site_->server->ca_file()); }
  Json section() const {
    // The inner braces make an array with one text, the form read_updater_settings accepts for
    // endpoints.
    return {{"endpoints", {site_->check_endpoint()}}, {"pubkey", site_->key.pubkey}};
  }

  updater::TempFolder work_;
  fs::path temp_parent_;
  fs::path record_;
  std::unique_ptr<UpdateSite> site_;
};

// Folds the possible ends into one text. `*end.answer` is the command's result and `**end.answer`
// the optional record inside it, which to_json writes as "null" when there is no update.
std::string check_answer(UpdateRig& rig) {
  auto future = rig.check();
  auto end = rig.wait(future);
  if (!end.answer) return "fault: " + end.fault;
  return *end.answer ? to_json(**end.answer) : end.answer->error().message;
}

std::string install_answer(UpdateRig& rig) {
  auto future = rig.install();
  auto end = rig.wait(future);
  if (!end.answer) return "fault: " + end.fault;
  // An empty success means the process is about to end and the page gets no reply.
  return *end.answer ? "no answer" : end.answer->error().message;
}

TEST_F(UpdatesOverHttpsTest, CheckAnswersOnlyTheCommandsSentences) {
  // One rig serves several checks with changing replies, since each check makes a new updater.
  auto r = rig();
  site_->answer(204, "");
  EXPECT_EQ(check_answer(*r), "null");
  site_->answer(
      200, R"({"version":"0.2.0","notes":"Quieter fans","url":"https://x/p","signature":"s"})");
  // The url and signature are gone because check_nc_update copies only the version and notes.
  EXPECT_EQ(check_answer(*r), R"({"version":"0.2.0","notes":"Quieter fans"})");
  site_->answer(404, "no such product");
  EXPECT_EQ(check_answer(*r), kCannotCheck);
  // The path ends with the version the rig put into its context.
  EXPECT_TRUE(site_->server->paths_seen().back().ends_with("/linux/x86_64/0.1.11"));

  // Untrusted certificate: the updater trusts only the system's store.
  site_->answer(204, "");
  EXPECT_EQ(check_answer(*rig(section(), "")), kCannotCheck);

  // This sentence comes only from a failed make(), so the plain http endpoint here and the bad key
  // below are refused before a check is started.
  const std::string http =
      "http://127.0.0.1:" + std::to_string(site_->server->port()) + updater::testing::kTemplatePath;
  EXPECT_EQ(check_answer(*rig({{"endpoints", {http}}, {"pubkey", site_->key.pubkey}},
                              site_->server->ca_file())),
            kNotConfigured);
  EXPECT_EQ(check_answer(*rig({{"endpoints", {site_->check_endpoint()}}, {"pubkey", "bm8="}},
                              site_->server->ca_file())),
            kNotConfigured);
}

TEST_F(UpdatesOverHttpsTest, InstallRefusesADamagedPackageAndKeepsRunning) {
  auto r = rig();
  auto flipped = site_->package;
  // Flips one bit a third of the way in, so the size stays the same. This copy is signed while the
  // untouched package is served, which makes the signature a genuine one for other bytes.
  flipped[flipped.size() / 3] ^= 0x01;
  const auto flipped_path = work_.path() / "flipped.tar.gz";
  updater::testing::write_program(flipped_path, flipped);
  // A signature of other bytes than those served.
  site_->answer(
      200, R"({"version":"0.2.0","url":")" + site_->server->url("/package") + R"(","signature":")" +
               updater::testing::base64(updater::testing::sign_file(site_->key, flipped_path)) +
               "\"}");
  EXPECT_EQ(install_answer(*r), kNotInstalled);
  // Progress shows that the refusal came after the download had begun, not from the check.
  EXPECT_FALSE(r->progress_events().empty()) << "the package was downloaded";
  EXPECT_TRUE(fs::is_empty(temp_parent_));
  EXPECT_EQ(r->lease_releases.load(), 0);
  EXPECT_TRUE(r->permit_is_free());
  // An exit would be posted to the loop, so the loop has to run once more before its absence means
  // anything.
  r->shell.run_pending();
  EXPECT_EQ(r->shell.exit_requested(), std::nullopt);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(UpdatesOverHttpsTest, InstallStartsTheVerifiedInstallerAndEndsTheProcess) {
  auto r = rig();
  site_->offer("0.2.0", "/package");
  EXPECT_EQ(install_answer(*r), "no answer");

  const auto events = r->progress_events();
  ASSERT_GT(events.size(), 1u);
  std::uint64_t last = 0;
  for (const auto& event : events) {
    ASSERT_TRUE(event.is_array() && event.size() == 2) << event;
    // Starting from 0, each count must exceed the one before, so an event for an empty piece would
    // fail here too.
    EXPECT_GT(event[0].get<std::uint64_t>(), last);
    last = event[0].get<std::uint64_t>();
    EXPECT_EQ(event[1], site_->package.size());
  }
  EXPECT_EQ(last, site_->package.size());

  // On this path the release comes from the callback given to download_and_install;
  // install_nc_update releases the lease itself only before a restart.
  EXPECT_EQ(r->lease_releases.load(), 1);
  // The installer is a process of its own and may write its record after the command has answered.
  ASSERT_TRUE(nyra::testing::eventually([&] { return fs::exists(record_); }));
  const auto lines = updater::testing::read_file(record_);
  EXPECT_TRUE(lines.starts_with(temp_parent_.string() + "/nyra-nc-update-")) << lines;
  // The updater runs inside this test, so the process to wait for is the test itself.
  EXPECT_NE(lines.find("\n--passive\n--wait-pid\n" + std::to_string(::getpid()) + "\n--restart\n"),
            std::string::npos)
      << lines;
  // end_process only posts the exit, so the command can answer before the loop has handled it.
  r->shell.run_pending();
  EXPECT_EQ(r->shell.exit_requested(), 0);
}

TEST(ShippedConfigurationTest, MakesAnUpdater) {
  std::ifstream file(NYRA_SOURCE_DIR "/config/app.json");
  // at() throws on a missing key, so a configuration without the updater section fails the test as
  // well.
  const auto config = Json::parse(file);
  const auto settings = read_updater_settings(config.at("plugins").at("updater"), "0.1.11");
  auto made = updater::CurlUpdaterFactory().make(settings);
  EXPECT_TRUE(made) << made.error().message;
}

}  // namespace
}  // namespace nyra::updates
