/*
 * Runs the `PrivateFiles` object for Linux against a scratch folder on the real file system. What
 * it creates is checked from outside, by name, mode and existence, and held files are read back
 * through the handle. Holding goes in two steps: `hold_folder` gives a folder handle, and that
 * handle's `hold_file` opens a name inside it.
 */
#include "platform/system/linux/linux_private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "testing/scratch_folder.h"

namespace nyra::system {
namespace {

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits too, so a result equal to 0700 also shows that those are clear.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(LinuxPrivateFiles, FoldersAreNewOwnerOnlyAndRandomlyNamed) {
  testing::ScratchFolder scratch;
  auto files = make_linux_private_files();
  auto first = files->create_private_folder(scratch.path(), "NyraNC-VBCABLE-");
  auto second = files->create_private_folder(scratch.path(), "NyraNC-VBCABLE-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), scratch.path());
  const std::string name = first->filename().string();
  // 15 characters of prefix plus the six that mkdtemp fills in make 21.
  ASSERT_EQ(name.size(), 21u);
  EXPECT_EQ(name.substr(0, 15), "NyraNC-VBCABLE-");
  EXPECT_TRUE(std::all_of(name.begin() + 15, name.end(), [](char c) { return std::isalnum(c); }));
  EXPECT_EQ(mode_of(*first), 0700u);
  EXPECT_FALSE(files->create_private_folder(scratch / "missing", "x-").has_value());
}

TEST(LinuxPrivateFiles, WrittenFilesAreReadOnlyAndHeldCopiesReadThroughTheirDescriptor) {
  testing::ScratchFolder scratch;
  auto files = make_linux_private_files();
  ASSERT_TRUE(files->write_private_file(scratch.path(), "data.bin", "0123456789", false));
  ASSERT_TRUE(files->write_private_file(scratch.path(), "setup.exe", "#!/bin/sh\n", true));
  EXPECT_EQ(mode_of(scratch / "data.bin"), 0400u);
  EXPECT_EQ(mode_of(scratch / "setup.exe"), 0500u);

  auto folder = files->hold_folder(scratch.path());
  ASSERT_TRUE(folder.has_value());
  auto held = (*folder)->hold_file("data.bin");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)->path(), scratch / "data.bin");
  // Replacing the name afterwards does not change what the holder reads.
  std::filesystem::remove(scratch / "data.bin");
  std::ofstream(scratch / "data.bin") << "swapped";
  // The argument is a cap in bytes: 100 returns all ten, 4 cuts the text to "0123". The second
  // read starts at the beginning again, so reading uses nothing up.
  EXPECT_EQ((*held)->read_contents(100), "0123456789");
  EXPECT_EQ((*held)->read_contents(4), "0123");
}

TEST(LinuxPrivateFiles, LinksAndFoldersAreNotHeldAsFiles) {
  testing::ScratchFolder scratch;
  auto files = make_linux_private_files();
  ASSERT_TRUE(files->write_private_file(scratch.path(), "real", "x", false));
  std::filesystem::create_symlink(scratch / "real", scratch / "link");
  std::filesystem::create_directory(scratch / "sub");
  auto folder = files->hold_folder(scratch.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE((*folder)->hold_file("link").has_value());
  EXPECT_FALSE((*folder)->hold_file("sub").has_value());
  EXPECT_FALSE((*folder)->hold_file("absent").has_value());
  // The name is taken by a link, so the write has to fail and not reach `real` behind it.
  EXPECT_FALSE(files->write_private_file(scratch.path(), "link", "y", false).has_value());
  std::filesystem::create_directory_symlink(scratch.path(), scratch / "folder-link");
  // The target is the folder held a moment ago, so the link itself is the only reason left for
  // refusing.
  EXPECT_FALSE(files->hold_folder(scratch / "folder-link").has_value());
}

TEST(LinuxPrivateFiles, RemovingTakesReadOnlyContentAndIgnoresFailures) {
  testing::ScratchFolder scratch;
  auto files = make_linux_private_files();
  auto folder = files->create_private_folder(scratch.path(), "p-");
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(files->write_private_file(*folder, "a", "1", false));
  // File `a` has mode 0400. Deleting a name needs write permission on the folder, not on the file.
  files->remove_folder(*folder);
  EXPECT_FALSE(std::filesystem::exists(*folder));
  files->remove_folder(*folder);  // already gone: nothing happens
}

}  // namespace
}  // namespace nyra::system
