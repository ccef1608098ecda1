/*
 * Checks the folders the running system really gives, so it asserts their shape and not fixed
 * paths.
 */
#include "platform/system/windows/windows_known_folders.h"

#include <gtest/gtest.h>

namespace nyra::system {
namespace {

namespace fs = std::filesystem;

TEST(WindowsKnownFolders, BothFoldersAreExistingAbsoluteFoldersWithoutATrailingSeparator) {
  auto folders = make_windows_known_folders();
  for (auto folder : {folders->local_app_data(), folders->temp_folder()}) {
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    EXPECT_TRUE(folder->is_absolute()) << folder->string();
    // A path that ends in a separator has no filename, so this catches one that was left on.
    EXPECT_TRUE(folder->has_filename()) << folder->string();
    EXPECT_TRUE(fs::is_directory(*folder)) << folder->string();
  }
  EXPECT_NE(*folders->local_app_data(), *folders->temp_folder());
}

}  // namespace
}  // namespace nyra::system
