/*
 * Checks how the pending-install file and the running boot's identifier combine into a setup
 * phase, and how that file is saved, read and deleted. The fixture hands out a DriverHost whose
 * data folder lies inside a scratch folder and whose boot answer is fixed, so a test chooses both
 * sides of the comparison. The data folder does not exist at first: a test that writes the file by
 * hand creates it, while save_pending_install is expected to create it itself. Expected failures
 * are compared with their exact sentence.
 */
#include "src/driver_installer/pending_install.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <fstream>
#include <sstream>

#include "src/driver_installer/testing/fixed_boot.h"
#include "testing/scratch_folder.h"

namespace nyra::driver_installer {
namespace {

using testing::FixedBoot;

// All sixteen bytes differ, so a swapped or reversed part would show in the text. The leading
// zeros of 0x0A1B2C3D and 0x0607 must survive formatting.
constexpr system::BootGuid kBoot{
    0x0A1B2C3D, 0x4E5F, 0x0607, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
// The trailing eight bytes are split two and six: 80 91 form the fourth group, A2 to F7 the fifth.
constexpr const char* kBootText = "0A1B2C3D-4E5F-0607-8091-A2B3C4D5E6F7";

// Binary mode keeps Windows from translating line ends, so the length is the number of bytes on
// disk. A file that cannot be opened gives an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are written out on
// return. The folder must already exist.
void write_all(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class PendingInstallTest : public ::testing::Test {
 protected:
  // The lambda keeps a pointer to the fixture, so the returned host must not outlive the test.
  DriverHost host(Result<system::BootGuid> boot = kBoot) {
    DriverHost app;
    app.local_data_folder = [this] { return Result<std::filesystem::path>(data_); };
    app.boot = std::make_shared<FixedBoot>(std::move(boot));
    return app;
  }
  std::filesystem::path file() const { return data_ / kPendingInstallFileName; }

  nyra::testing::ScratchFolder scratch_;
  // Built from scratch_, which therefore has to be declared first. This only forms the path; no
  // folder is created.
  std::filesystem::path data_ = scratch_ / "app.orvalis.nc";
};

TEST(BootId, IsWrittenAsUpperCaseRegistryTextWithoutBraces) {
  EXPECT_EQ(format_boot_id(kBoot), kBootText);
  // Small values in every part show that each group is padded with zeros to its full width.
  EXPECT_EQ(format_boot_id(system::BootGuid{0x1, 0x2, 0x3, {0, 0x4, 0, 0, 0, 0, 0, 0x5}}),
            "00000001-0002-0003-0004-000000000005");
}

TEST(BootId, AnUnansweredQueryOrAZeroGuidCannotBeChecked) {
  EXPECT_EQ(read_restart_status(FixedBoot(kBoot)), kBootText);
  // Both answers end in the same sentence; the query's own message, "no", is not passed on.
  for (const Result<system::BootGuid>& answer :
       {Result<system::BootGuid>(system::BootGuid{}), Result<system::BootGuid>(fail("no"))}) {
    auto status = read_restart_status(FixedBoot(answer));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, kCannotCheckRestart);
  }
  // Any non-zero part suffices.
  EXPECT_TRUE(read_restart_status(FixedBoot(system::BootGuid{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}})));
}

TEST_F(PendingInstallTest, PhaseFollowsTheFileAndTheRunningBoot) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Result<DriverSetupPhase> expected;
  };
  const std::string contact(kCannotReadStateInvalid);
  // Identifiers compare as bytes, so the lower-case spelling of the running boot counts as another
  // boot. Content outside the accepted form is an error, not a phase: a second boot_id is refused
  // even though it names the running boot.
  const Case cases[] = {
      {"no file", std::nullopt, DriverSetupPhase::kNone},
      {"same boot", pending_install_text(kBootText), DriverSetupPhase::kRestartRequired},
      {"other boot", R"({"boot_id":"11111111-2222-3333-4444-555555555555"})",
       DriverSetupPhase::kNeedsCheck},
      {"lower case", R"({"boot_id":"0a1b2c3d-4e5f-0607-8091-a2b3c4d5e6f7"})",
       DriverSetupPhase::kNeedsCheck},
      {"array form", std::string("[\"") + kBootText + "\"]", DriverSetupPhase::kRestartRequired},
      {"extra key", std::string(R"({"note":{"a":[1,2,null]},"boot_id":")") + kBootText + "\"}",
       DriverSetupPhase::kRestartRequired},
      {"line end after", pending_install_text(kBootText) + "\r\n \t",
       DriverSetupPhase::kRestartRequired},
      {"boot_id twice", std::string(R"({"boot_id":"x","boot_id":")") + kBootText + "\"}",
       fail(contact)},
      {"empty", "", fail(contact)},
      {"bare string", std::string("\"") + kBootText + "\"", fail(contact)},
      {"second value", pending_install_text(kBootText) + "{}", fail(contact)},
      {"missing boot_id", R"({"boot":"x"})", fail(contact)},
      {"number", R"({"boot_id":5})", fail(contact)},
      {"array of two", R"(["a","b"])", fail(contact)},
      {"empty array", "[]", fail(contact)},
      {"torn", R"({"boot_id":"0A1B2C3D-4E5F)", fail(contact)},
  };
  for (const Case& c : cases) {
    // Removing the folder keeps one row's file from reaching the next, and leaves the row without
    // content with neither file nor folder.
    std::filesystem::remove_all(data_);
    if (c.content) {
      std::filesystem::create_directories(data_);
      write_all(file(), *c.content);
    }
    EXPECT_EQ(pending_install_phase(host()), c.expected) << c.name;
  }
}

TEST_F(PendingInstallTest, PhaseReportsTheFirstFailingStep) {
  DriverHost no_folder = host();
  no_folder.local_data_folder = [] { return Result<std::filesystem::path>(fail("no folder")); };
  EXPECT_EQ(pending_install_phase(no_folder), fail(std::string(kCannotReadStatePath)));
  EXPECT_EQ(pending_install_path(no_folder), fail(std::string(kCannotReadStatePath)));

  // Without a file the boot identifier is not needed.
  EXPECT_EQ(pending_install_phase(host(fail("down"))), DriverSetupPhase::kNone);
  // Once the file exists, the same failing boot query turns from harmless into an error, because
  // there is now an identifier to compare.
  ASSERT_TRUE(save_pending_install(file(), kBootText));
  EXPECT_EQ(pending_install_phase(host(fail("down"))), fail(std::string(kCannotCheckRestart)));

  // A file that exists but cannot be read.
  std::filesystem::remove(file());
  // A folder in the file's place exists but has no content to read, which must not be taken for a
  // missing file.
  std::filesystem::create_directories(file());
  EXPECT_EQ(pending_install_phase(host()), fail(std::string(kCannotReadStateRetry)));
}

TEST_F(PendingInstallTest, SavingCreatesTheFolderAndWritesExactlyFiftyBytes) {
  ASSERT_FALSE(std::filesystem::exists(data_));
  ASSERT_TRUE(save_pending_install(file(), kBootText));
  const std::string written = read_all(file());
  // 12 characters before the identifier, 36 for the identifier and 2 after it make 50.
  EXPECT_EQ(written.size(), 50u);
  EXPECT_EQ(written, std::string(R"({"boot_id":")") + kBootText + "\"}");
  auto read = read_pending_install(file());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->boot_id, kBootText);
  // Saving again replaces the content; no temporary file stays behind.
  ASSERT_TRUE(save_pending_install(file(), "11111111-2222-3333-4444-555555555555"));
  EXPECT_EQ(read_all(file()), R"({"boot_id":"11111111-2222-3333-4444-555555555555"})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_), {}), 1);
}

TEST_F(PendingInstallTest, AFailingWriteLeavesTheEarlierFileIntact) {
  const std::string earlier = R"({"boot_id":"11111111-2222-3333-4444-555555555555"})";
  ASSERT_TRUE(save_pending_install(file(), "11111111-2222-3333-4444-555555555555"));
#ifdef _WIN32
  // A reader holds the file without sharing its deletion: the new content cannot take its place.
  auto result = [&] {
    // The reader lives until the lambda returns, so it blocks the save but is closed before the
    // file is read back below.
    std::ifstream reader(file());
    return save_pending_install(file(), kBootText);
  }();
#else
  // Files may grow to 20 bytes only: the write of the new content fails part-way.
  signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the process.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again.
  small.rlim_cur = 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked later, because the limit covers the whole process and has to be
  // lifted before anything else writes.
  auto result = save_pending_install(file(), kBootText);
  setrlimit(RLIMIT_FSIZE, &saved);
#endif
  EXPECT_EQ(result, fail(std::string(kCannotSaveState)));
  EXPECT_EQ(read_all(file()), earlier);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_), {}), 1);
}

TEST_F(PendingInstallTest, SavingFailsWithoutAUsableFolder) {
  // A bare file name has no parent folder to create or write into.
  EXPECT_EQ(save_pending_install("vb-cable-install-pending.json", kBootText),
            fail(std::string(kCannotSaveState)));
  // A plain file stands where a folder is needed, so the missing folders below it cannot be
  // created.
  write_all(scratch_ / "plain-file", "x");
  EXPECT_EQ(save_pending_install(scratch_ / "plain-file" / "sub" / "p.json", kBootText),
            fail(std::string(kCannotSaveState)));
}

TEST_F(PendingInstallTest, ClearingAnAbsentFileSucceedsAndOtherFailuresAreReported) {
  EXPECT_TRUE(clear_pending_install(file()));  // neither the file nor its folder exists
  ASSERT_TRUE(save_pending_install(file(), kBootText));
  EXPECT_TRUE(clear_pending_install(file()));
  EXPECT_FALSE(std::filesystem::exists(file()));
  // std::filesystem::remove can delete an empty folder; the inner folder rules that out, so
  // clearing has to report a failure.
  std::filesystem::create_directories(file() / "inside");
  EXPECT_EQ(clear_pending_install(file()), fail(std::string(kCannotUpdateState)));
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(PendingInstallTest, AHugeFileIsInvalidContentAndIsNotReadWhole) {
  std::filesystem::create_directories(data_);
  {
    // The inner block closes the stream, so the record is on disk before the file is resized.
    std::ofstream out(file(), std::ios::binary);
    out << R"({"boot_id":")" << kBootText << "\"}";
  }
  // The record at the front is valid by itself; the zero bytes after it are not whitespace and
  // make the content invalid. The 64-bit operand is needed because 8 << 30 does not fit in a
  // 32-bit int.
  std::filesystem::resize_file(file(), std::uintmax_t{8} << 30);  // sparse: 8 GiB of zero bytes
  EXPECT_EQ(read_pending_install(file()), fail(std::string(kCannotReadStateInvalid)));
}

}  // namespace
}  // namespace nyra::driver_installer
