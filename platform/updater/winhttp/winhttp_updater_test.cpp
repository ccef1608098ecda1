#include "platform/updater/winhttp/winhttp_updater.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/windows/testing/probe.h"
#include "platform/updater/common/launch.h"
#include "platform/updater/testing/install_run.h"
#include "platform/updater/winhttp/testing/site_process.h"
#include "platform/updater/winhttp/testing/test_winhttp_updater.h"
#include "testing/eventually.h"
#include "testing/scratch_folder.h"
#include "testing/under_wine.h"

namespace nyra::updater {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kCap = 4 << 20;
constexpr const char* kTemplatePath =
    "/api/products/nyra-nc/updater/{{target}}/{{arch}}/{{current_version}}";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One site for the suite: making its keys, certificates and packages takes a while.
class WinHttpUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nyra::testing::under_wine()) return;
    folder_ = new nyra::testing::ScratchFolder();
    site_ = new testing::SiteProcess(
        folder_->path(), system::testing::program_folder() / "nyra_update_recording_installer.exe",
        kCap);
  }
  static void TearDownTestSuite() {
    delete site_;
    delete folder_;
    site_ = nullptr;
    folder_ = nullptr;
  }

  void SetUp() override {
    // The site is a process of the build machine, which only Wine can start.
    if (!nyra::testing::under_wine()) GTEST_SKIP() << "the update site runs beside Wine only";
    ASSERT_TRUE(site_->ready()) << site_->problem();
    temp_parent_ = work_ / "tmp";
    fs::create_directories(temp_parent_);
    record_ = work_ / "installer-record";
    ::SetEnvironmentVariableW(L"NYRA_TEST_INSTALLER_RECORD", record_.wstring().c_str());
  }

  UpdaterSettings settings() const {
    return {{site_->url(kTemplatePath)}, site_->pubkey(), "0.1.11"};
  }

  std::unique_ptr<Updater> updater(std::uint64_t cap = kCap,
                                   std::optional<fs::path> pin = std::nullopt) const {
    testing::TestWinHttpUpdaterFactory factory(
        {cap, temp_parent_, pin.value_or(site_->ca_file()).string()});
    auto made = factory.make(settings());
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::move(*made) : nullptr;
  }

  UpdateDescription update(const std::string& path, const std::string& signature) const {
    return {"0.2.0", std::nullopt, site_->url(path), signature};
  }

  testing::InstallRun install(const UpdateDescription& description, std::uint64_t cap = kCap) {
    auto u = updater(cap);
    return u ? testing::run_install(*u, description) : testing::InstallRun{};
  }

  static inline nyra::testing::ScratchFolder* folder_ = nullptr;
  static inline testing::SiteProcess* site_ = nullptr;
  nyra::testing::ScratchFolder work_;
  fs::path temp_parent_;
  fs::path record_;
};

std::string offer(const char* version, const char* notes) {
  return std::string(R"({"version":")") + version + R"(","notes":)" + notes +
         R"(,"url":"https://x/p","signature":"c2ln"})";
}

TEST_F(WinHttpUpdaterTest, ChecksTheServiceAsTheWindowsTarget) {
  auto u = updater();
  ASSERT_TRUE(u);
  // The site answers only the Windows target's path: any other is a 404 and a failed check.
  ASSERT_TRUE(site_->answer(204, ""));
  EXPECT_EQ(u->check(), std::nullopt);

  ASSERT_TRUE(site_->answer(200, offer("0.2.0", R"("Faster start")")));
  auto offered = u->check();
  ASSERT_TRUE(offered && *offered) << (offered ? "no update" : offered.error().message);
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_EQ((*offered)->notes, "Faster start");
  EXPECT_EQ((*offered)->url, "https://x/p");

  ASSERT_TRUE(site_->answer(200, offer("0.1.11", "null")));
  EXPECT_EQ(u->check(), std::nullopt);

  const struct {
    int status;
    std::string body;
  } failures[] = {{404, ""}, {500, offer("0.2.0", "null")}, {200, "{not json"}};
  for (const auto& f : failures) {
    ASSERT_TRUE(site_->answer(f.status, f.body));
    EXPECT_FALSE(u->check()) << f.status << " " << f.body;
  }
}

TEST_F(WinHttpUpdaterTest, ACheckWithoutAReachableTrustedServerFails) {
  ASSERT_TRUE(site_->answer(204, ""));
  // The product trusts the system's store, which does not hold the test certificate.
  auto product = WinHttpUpdaterFactory().make(settings());
  ASSERT_TRUE(product);
  const auto untrusted = (*product)->check();
  EXPECT_FALSE(untrusted);

  // Pinned to another certificate than the server's.
  auto other = updater(kCap, site_->other_ca_file());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->check());

  // Nobody listening.
  auto closed = settings();
  closed.endpoints = {"https://127.0.0.1:" + std::to_string(testing::closed_port()) +
                      kTemplatePath};
  auto down = testing::TestWinHttpUpdaterFactory({kCap, temp_parent_, site_->ca_file().string()})
                  .make(closed);
  ASSERT_TRUE(down);
  EXPECT_FALSE((*down)->check());

  // The same site and pin answer, so the failures above are the trust and the port.
  EXPECT_EQ(updater()->check(), std::nullopt);
}

TEST_F(WinHttpUpdaterTest, RefusesSettingsItCannotTrust) {
  const auto with = [&](std::string endpoint, std::string pubkey) {
    return UpdaterSettings{{std::move(endpoint)}, std::move(pubkey), "0.1.11"};
  };
  const std::string http = "http://127.0.0.1:" + std::to_string(site_->port()) + kTemplatePath;
  for (const auto& s : {with(http, site_->pubkey()), with(site_->url(kTemplatePath), ""),
                        with(site_->url(kTemplatePath), site_->pubkey().substr(4))}) {
    EXPECT_FALSE(WinHttpUpdaterFactory().make(s)) << s.endpoints[0] << " " << s.pubkey;
  }
  // A pinned certificate file that is not there.
  EXPECT_FALSE(
      testing::TestWinHttpUpdaterFactory({kCap, temp_parent_, "missing.pem"}).make(settings()));
}

// A package the site serves, and how.
struct Served {
  const char* path;
  const char* signature;  // and size: "package" (the zip) or "bare" (the program itself)
  bool announced;         // with a Content-Length
};

// One test per package: each starts an installer, which Wine makes slow.
class WinHttpInstallTest : public WinHttpUpdaterTest,
                           public ::testing::WithParamInterface<Served> {};

TEST_P(WinHttpInstallTest, InstallsASignedPackageWithProgress) {
  const auto self = this_program();
  ASSERT_TRUE(self);
  const Served& p = GetParam();
  const auto outcome = install(update(p.path, site_->signature(p.signature)));
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(*outcome.result, InstallEnd::kInstallerStarted);
  EXPECT_EQ(outcome.launches, 1);

  // Every chunk reports the announced length, or none for a chunked answer; the chunks add up to
  // the package.
  ASSERT_GT(outcome.chunks.size(), 1u);
  std::uint64_t sum = 0;
  for (const auto& [length, total] : outcome.chunks) {
    EXPECT_GT(length, 0u);
    sum += length;
    EXPECT_EQ(total, p.announced ? std::optional(site_->size(p.signature)) : std::nullopt);
  }
  EXPECT_EQ(sum, site_->size(p.signature));

  // The installer ran from its own folder with the passive options, this process to wait for and
  // this program to start again.
  // Under Wine the record was once seen there and still read empty: wait for its content.
  std::string recorded;
  ASSERT_TRUE(nyra::testing::eventually(
      [&] {
        recorded = read_text(record_);
        return !recorded.empty();
      },
      30s));
  const auto folders = std::vector(fs::directory_iterator(temp_parent_), {});
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders[0].path() / "nyra-nc-setup.exe"));
  EXPECT_EQ(recorded, folders[0].path().string() + "\n--passive\n--wait-pid\n" +
                          std::to_string(::GetCurrentProcessId()) + "\n--restart\n" +
                          self->string() + "\n");
  // The installer may still be ending, and Windows keeps a running program's file.
  EXPECT_TRUE(nyra::testing::eventually([&] {
    std::error_code ignored;
    fs::remove_all(folders[0].path(), ignored);
    return !fs::exists(folders[0].path());
  }));
}

void PrintTo(const Served& served, std::ostream* out) { *out << served.path; }

INSTANTIATE_TEST_SUITE_P(Packages, WinHttpInstallTest,
                         ::testing::Values(Served{"/package.zip", "package", true},
                                           Served{"/chunked.zip", "package", false},
                                           Served{"/to-package", "package", true},
                                           Served{"/setup.exe", "bare", true}),
                         [](const ::testing::TestParamInfo<Served>& served) {
                           const std::string path = served.param.path;
                           std::string name;
                           for (const char c : path) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

TEST_F(WinHttpUpdaterTest, InstallsNothingThatFailsVerificationOrDownload) {
  const auto good = site_->signature("package");
  const struct {
    const char* what;
    UpdateDescription description;
    std::uint64_t cap = kCap;
  } cases[] = {
      {"another key's signature", update("/package.zip", site_->signature("other_key"))},
      {"signature of other data", update("/package.zip", site_->signature("other_data"))},
      {"the bare program's signature", update("/package.zip", site_->signature("bare"))},
      {"signature not Base64", update("/package.zip", "%%%")},
      {"download 404", update("/missing", good)},
      {"connection closed early", update("/short", good)},
      {"redirect to http", update("/to-http", good)},
      {"http address",
       {"0.2.0", std::nullopt, "http://127.0.0.1:" + std::to_string(site_->port()) + "/package.zip",
        good}},
      {"announced length over the cap", update("/announced-over-cap", good)},
      {"body over the cap", update("/chunked-over-cap", good)},
      {"package over the cap", update("/package.zip", good), site_->size("package") - 1},
  };
  for (const auto& c : cases) {
    testing::expect_nothing_installed(install(c.description, c.cap), c.what, temp_parent_, c.cap);
  }
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace nyra::updater
