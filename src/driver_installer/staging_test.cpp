/*
 * Runs the package check, the staging and the holding against small real files in a scratch
 * folder. SmallPackage builds a folder and a manifest that agree, and each test then disturbs one
 * of them and looks at the returned sentence and at what was staged. Faults in writing and holding
 * come from FaultyPrivateFiles, which is told by name which file is to fail. Two helpers differ by
 * platform: one counts the bytes the process has read, the other tells whether holds are still
 * open.
 */
#include "src/driver_installer/staging.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <sstream>

#include "platform/system/sim/sim_machine.h"
#include "src/driver_installer/internal/sha256.h"
#include "testing/scratch_folder.h"

namespace nyra::driver_installer {
namespace {

const std::string kDamaged(kDamagedPackage);

// A package folder of small files and the manifest that matches it.
struct SmallPackage {
  // Declared first because the paths below are built from it.
  nyra::testing::ScratchFolder scratch;
  std::filesystem::path folder = scratch / "vb-cable";
  std::filesystem::path staging = scratch / "staging";
  system::sim::FaultyPrivateFiles files;
  Package package;

  SmallPackage() {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(staging);
    package.file = "VBCABLE_Driver_Pack45.zip";
    package.installer = "VBCABLE_Setup_x64.exe";
    const PackageFile archive = add("VBCABLE_Driver_Pack45.zip", "archive bytes");
    package.size = archive.size;
    package.sha256 = archive.sha256;
    // The order matters to later tests: they count staged files up to a failing entry and expect
    // the installer at index 5.
    for (const char* name :
         {"a.inf", "b.cat", "c.sys", "d.ico", "e.txt", "VBCABLE_Setup_x64.exe"}) {
      package.files.push_back(add(name, std::string("content of ") + name));
    }
  }
  // Writes the file and returns the entry that matches it, without adding it to the manifest. A
  // test can then change the file and keep the old entry.
  PackageFile add(const std::string& name, const std::string& bytes) const {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return {name, bytes.size(), internal::sha256_hex(bytes)};
  }
  // Looks only for manifest entries, so neither the archive nor a stray file in the folder is
  // counted.
  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    for (const PackageFile& entry : package.files) {
      if (std::filesystem::exists(staging / entry.file)) names.push_back(entry.file);
    }
    return names;
  }
  Result<> prepare() { return prepare_installer_files(files, folder, staging, package); }
};

// A running total for the whole process, so a caller compares two readings.
std::uint64_t bytes_read_by_process() {
#ifdef _WIN32
  IO_COUNTERS counters{};
  if (!::GetProcessIoCounters(::GetCurrentProcess(), &counters)) return 0;
  return counters.ReadTransferCount;
#else
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line of this file is a name ending in a colon and a number. The rchar line counts bytes
  // returned by read calls, including those served from the page cache.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
#endif
}

TEST(Staging, NameRules) {
  for (const char* name : {"vbMmeCable64_win10.inf", "a", "A-b_c.9", "...", ".hidden"}) {
    EXPECT_TRUE(is_safe_package_name(name)) << name;
  }
  // The accented letter is two UTF-8 bytes, both outside the allowed ASCII ranges.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "c:x", "a b", "caf\xC3\xA9", "a\n"}) {
    EXPECT_FALSE(is_safe_package_name(name)) << name;
  }
}

TEST(Staging, UnsafeNamesAreRefusedWithoutReading) {
  SmallPackage p;
  // Each name would reach a real, matching file if it were joined to the folder.
  std::filesystem::create_directories(p.folder / "a");
  std::filesystem::create_directories(p.scratch / "outside");
  const std::pair<const char*, std::filesystem::path> rows[] = {
      {"a/b", p.folder / "a" / "b"}, {"../outside.txt", p.scratch / "outside.txt"},
      {"c:x", p.folder / "c:x"},     {"a\\b", p.folder / "a\\b"},
      {"a b", p.folder / "a b"},
  };
  for (const auto& [name, where] : rows) {
    std::ofstream(where) << "x";
    EXPECT_EQ(verify_package_file(p.folder, {name, 1, internal::sha256_hex("x")}), fail(kDamaged))
        << name;
  }
  EXPECT_EQ(verify_package_file(p.folder, {"..", 0, internal::sha256_hex("")}), fail(kDamaged));
}

TEST(Staging, SizesLengthsAndDigestsMustMatch) {
  SmallPackage p;
  const std::string limit(2'000'000, 'z');
  const PackageFile at_limit = p.add("limit.bin", limit);
  // The limit is inclusive: exactly 2,000,000 bytes pass.
  auto read = verify_package_file(p.folder, at_limit);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 2'000'000u);

  // Refused for its promised size alone, although the file matches it.
  const PackageFile over = p.add("over.bin", limit + "z");
  EXPECT_EQ(verify_package_file(p.folder, over), fail(kDamaged));

  PackageFile entry = p.add("f.bin", "0123456789");
  EXPECT_TRUE(verify_package_file(p.folder, entry).has_value());
  // The entry still promises 10 bytes, so the read returns 11 and the length check refuses it.
  std::ofstream(p.folder / "f.bin", std::ios::app) << "!";  // one byte longer
  EXPECT_EQ(verify_package_file(p.folder, entry), fail(kDamaged));
  // Restoring the file before each change leaves a single cause for each refusal.
  entry = p.add("f.bin", "0123456789");
  // Opening without append truncates the file, so the length is 10 again and only the digest can
  // tell the difference.
  std::ofstream(p.folder / "f.bin", std::ios::binary) << "0123456788";  // same length, one byte off
  EXPECT_EQ(verify_package_file(p.folder, entry), fail(kDamaged));
  entry = p.add("f.bin", "0123456789");
  for (char& c : entry.sha256) c = static_cast<char>(std::toupper(c));  // digests compare exactly
  EXPECT_EQ(verify_package_file(p.folder, entry), fail(kDamaged));
  EXPECT_EQ(verify_package_file(p.folder, {"missing.bin", 1, entry.sha256}), fail(kDamaged));
}

TEST(Staging, AHugeFileIsReadOnlyToItsPromisedSizePlusOne) {
  SmallPackage p;
  const PackageFile entry = p.add("huge.sys", "0123456789");
  // The first ten bytes still match the entry, so a check of the prefix alone would pass. The
  // entry allows a read of 11 bytes.
  std::filesystem::resize_file(p.folder / "huge.sys", std::uintmax_t{16} << 30);  // sparse 16 GiB
  const std::uint64_t before = bytes_read_by_process();
  EXPECT_EQ(verify_package_file(p.folder, entry), fail(kDamaged));
  // The allowance covers buffering and the reading of the counter itself, yet is far below the
  // size of the file.
  EXPECT_LT(bytes_read_by_process() - before, 64u * 1024);
}

TEST(Staging, StagesCheckedCopiesReadOnlyInManifestOrder) {
  SmallPackage p;
  ASSERT_TRUE(p.prepare());
  EXPECT_EQ(p.staged().size(), p.package.files.size());
  for (const PackageFile& entry : p.package.files) {
    std::ifstream in(p.staging / entry.file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "content of " + entry.file);
    const auto perms = std::filesystem::status(p.staging / entry.file).permissions();
#ifdef _WIN32
    // Windows marks a file read-only and nothing more.
    EXPECT_EQ(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
#else
    // The installer is readable and executable by its owner, the other copies only readable;
    // nobody may write. The mask drops bits outside the nine permission bits.
    EXPECT_EQ(static_cast<unsigned>(perms) & 0777u,
              entry.file == p.package.installer ? 0500u : 0400u);
#endif
  }
  EXPECT_FALSE(std::filesystem::exists(p.staging / p.package.file));  // the archive is not copied
}

TEST(Staging, FailuresStopWhereTheyHappen) {
  struct Case {
    const char* name;
    std::function<void(SmallPackage&)> arrange;
    std::string sentence;
    // How many copies are in the staging folder after the failure.
    std::size_t staged;
  };
  // Files are checked and written one by one, so the count is the number of entries before the
  // failing one: e.txt is fifth and leaves 4, c.sys is third and leaves 2. Trouble with the
  // installer's name or the archive comes before the first copy and leaves 0. The name c.sys is in
  // the manifest and still refused as the installer.
  const Case cases[] = {
      {"another installer", [](SmallPackage& p) { p.package.installer = "c.sys"; }, kDamaged, 0},
      {"installer name case",
       [](SmallPackage& p) { p.package.installer = "vbcable_setup_x64.exe"; }, kDamaged, 0},
      {"archive missing",
       [](SmallPackage& p) { std::filesystem::remove(p.folder / "VBCABLE_Driver_Pack45.zip"); },
       kDamaged, 0},
      {"fifth file missing", [](SmallPackage& p) { std::filesystem::remove(p.folder / "e.txt"); },
       kDamaged, 4},
      {"a staged write fails", [](SmallPackage& p) { p.files.fail_write_of = "c.sys"; },
       std::string(kCannotPrepareCheckSpace), 2},
  };
  for (const Case& c : cases) {
    // A new package for each row keeps one row's damage and staged copies out of the next.
    SmallPackage p;
    c.arrange(p);
    EXPECT_EQ(p.prepare(), fail(c.sentence)) << c.name;
    EXPECT_EQ(p.staged().size(), c.staged) << c.name;
  }
}

#ifdef _WIN32
// Not needed here, since the rename test below ignores the count; it keeps the shared test code
// the same on both platforms.
int open_descriptors() { return 0; }

// A held file shares no deletion, so while it is held it cannot be renamed.
bool all_released(const std::filesystem::path& staging, int /*descriptors_before*/) {
  for (const auto& entry : std::filesystem::directory_iterator(staging)) {
    std::filesystem::path moved = entry.path();
    moved += ".moved";
    std::error_code ec;
    // The error_code form turns a refused rename into an answer instead of an exception.
    std::filesystem::rename(entry.path(), moved, ec);
    if (ec) return false;
    // The name is put back so that later steps find the files under their manifest names.
    std::filesystem::rename(moved, entry.path());
  }
  return true;
}
#else
int open_descriptors() {
  // The iterator's own descriptor is counted too, but in every call, so it cancels out when two
  // counts are compared.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

bool all_released(const std::filesystem::path&, int descriptors_before) {
  return open_descriptors() == descriptors_before;
}
#endif

TEST(Staging, HoldingFailsCleanlyAndReleasesWhatWasHeld) {
  SmallPackage p;
  ASSERT_TRUE(p.prepare());
  // Taken before the first hold, as the count to return to once all holds are gone.
  const int before = open_descriptors();
  {
    auto folder = protect_installer_folder(p.files, p.staging);
    ASSERT_TRUE(folder.has_value());
    auto held = protect_installer_files(p.package.files, **folder);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->size(), p.package.files.size());
    // The holds follow manifest order, so the sixth one is the installer.
    EXPECT_EQ((*held)[5]->path(), p.staging / "VBCABLE_Setup_x64.exe");
    // Shows that the probe notices open holds; otherwise the check after the block would prove
    // nothing. At the end of the block the files are released before their folder, in reverse
    // order of declaration.
    EXPECT_FALSE(all_released(p.staging, before));
  }
  EXPECT_TRUE(all_released(p.staging, before));

  // This is the fourth entry, so three files are already held when the failure comes, and those
  // three must be released.
  p.files.fail_hold_of = "d.ico";
  {
    auto folder = protect_installer_folder(p.files, p.staging);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(protect_installer_files(p.package.files, **folder),
              fail(std::string(kCannotProtect)));
  }
  EXPECT_TRUE(all_released(p.staging, before));
  p.files.fail_hold_folder = true;
  EXPECT_EQ(protect_installer_folder(p.files, p.staging), fail(std::string(kCannotProtect)));
}

}  // namespace
}  // namespace nyra::driver_installer
