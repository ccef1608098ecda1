/*
 * Exercises the private folders on a real file system, with other programs imitated by opening,
 * deleting and renaming paths while the holds are alive. The tests release the holds before they
 * call remove_folder, since a held file or folder cannot be deleted.
 */
#include "platform/system/windows/windows_private_files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/system/windows/windows_handle.h"
#include "testing/scratch_folder.h"

namespace nyra::system {
namespace {

namespace fs = std::filesystem;

// Opens `path` as another program would; true when the system let it.
bool can_open(const fs::path& path, DWORD access, DWORD share) {
  // The backup flag lets the same helper open folders too. The handle closes on return, so a probe
  // leaves nothing open that could disturb a later check.
  WindowsHandle handle(::CreateFileW(path.wstring().c_str(), access, share, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return handle.valid();
}

TEST(WindowsPrivateFiles, FoldersAreNewEachTimeWithSixLettersOrDigitsAfterThePrefix) {
  nyra::testing::ScratchFolder scratch;
  auto files = make_windows_private_files();
  auto first = files->create_private_folder(scratch.path(), "NyraNC-VBCABLE-");
  // The same parent and prefix are used twice, so only the random part can keep the two names
  // apart.
  auto second = files->create_private_folder(scratch.path(), "NyraNC-VBCABLE-");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_NE(*first, *second);
  for (const auto& folder : {*first, *second}) {
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(folder.parent_path(), scratch.path());
    const std::string name = folder.filename().string();
    ASSERT_EQ(name.size(), std::string("NyraNC-VBCABLE-").size() + 6) << name;
    EXPECT_TRUE(name.starts_with("NyraNC-VBCABLE-"));
    for (char c : name.substr(name.size() - 6)) EXPECT_TRUE(std::isalnum(c)) << name;
  }
  // A missing parent is an error that is not retried, and the parent is not created.
  EXPECT_FALSE(files->create_private_folder(scratch / "missing", "x").has_value());
}

TEST(WindowsPrivateFiles, HeldFilesReadTheirContentAndNobodyCanChangeThemMeanwhile) {
  nyra::testing::ScratchFolder scratch;
  auto files = make_windows_private_files();
  auto folder = files->create_private_folder(scratch.path(), "held-");
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(files->write_private_file(*folder, "setup.exe", "old content", true).has_value());
  // Written again: the content is replaced, and the file stays read-only.
  ASSERT_TRUE(files->write_private_file(*folder, "setup.exe", "MZ program", true).has_value());
  const fs::path path = *folder / "setup.exe";
  // The second write had to lift the mark to replace the content, so this shows that it was put
  // back.
  EXPECT_NE(::GetFileAttributesW(path.wstring().c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  auto held_folder = files->hold_folder(*folder);
  ASSERT_TRUE(held_folder.has_value()) << held_folder.error().message;
  auto held = (*held_folder)->hold_file("setup.exe");
  ASSERT_TRUE(held.has_value()) << held.error().message;
  EXPECT_EQ((*held)->path(), path);
  EXPECT_EQ((*held)->read_contents(1 << 20), Result<std::string>("MZ program"));
  // The limit cuts the content to its first two bytes, and this second read starts at the
  // beginning again.
  EXPECT_EQ((*held)->read_contents(2), Result<std::string>("MZ"));

  // Others may read, but neither write nor delete or rename the file or the folder.
  EXPECT_TRUE(can_open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
  ::SetFileAttributesW(path.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  // The read-only mark was just taken off, so it is the held handle alone that refuses the write
  // and the deletion.
  EXPECT_FALSE(
      can_open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
  EXPECT_FALSE(::DeleteFileW(path.wstring().c_str()));
  // The folder cannot be moved either, while it and a file inside it are held.
  EXPECT_FALSE(::MoveFileW(folder->wstring().c_str(), (scratch / "moved").wstring().c_str()));
  EXPECT_EQ((*held)->read_contents(100), Result<std::string>("MZ program"));

  // Both holds must end here, or the removal below would fail without a word.
  held->reset();
  held_folder->reset();
  files->remove_folder(*folder);
  EXPECT_FALSE(fs::exists(*folder));
  files->remove_folder(*folder);  // already gone: nothing happens
}

TEST(WindowsPrivateFiles, OnlyPlainFilesDirectlyInsideCanBeHeldAndNotWhileSomeoneWritesThem) {
  nyra::testing::ScratchFolder scratch;
  auto files = make_windows_private_files();
  auto folder = files->create_private_folder(scratch.path(), "held-");
  ASSERT_TRUE(folder.has_value());
  fs::create_directory(*folder / "sub");
  ASSERT_TRUE(files->write_private_file(*folder, "data.cat", "catalog", false).has_value());
  auto held_folder = files->hold_folder(*folder);
  ASSERT_TRUE(held_folder.has_value());
  // One name for each reason: a folder, a file that does not exist, and a path that leads to a
  // real file but not as a direct child.
  for (const char* name : {"sub", "missing.sys", "sub/../data.cat"}) {
    auto held = (*held_folder)->hold_file(name);
    ASSERT_FALSE(held.has_value()) << name;
    EXPECT_TRUE(held.error().message.starts_with("Cannot hold ")) << held.error().message;
  }
  // A writer that got in first keeps the file from being held.
  const fs::path path = *folder / "data.cat";
  ::SetFileAttributesW(path.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  // The writer itself shares reading and writing, so the refusal below comes from the hold, which
  // does not tolerate an open writer.
  WindowsHandle writer(::CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.valid());
  EXPECT_FALSE((*held_folder)->hold_file("data.cat").has_value());
  writer.reset();
  // The same name can be held once the writer is gone; the temporary hold ends with this
  // statement.
  EXPECT_TRUE((*held_folder)->hold_file("data.cat").has_value());
  // A plain file is refused where a folder is asked for.
  EXPECT_FALSE(files->hold_folder(path).has_value());
  held_folder->reset();
  files->remove_folder(*folder);
}

}  // namespace
}  // namespace nyra::system
