// The program's embedded web files against the web build's output folder they were made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/context/embedded_assets.h"

namespace nyra {
namespace {

// Walks the folder on disk and looks up each file in the table, so a missing or altered file fails
// with its path.
TEST(EmbeddedDist, TheProgramCarriesTheWebBuildByteForByte) {
  const std::filesystem::path dist = NYRA_DIST_DIR;
  const EmbeddedAssets assets(embedded_asset_table());
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string expected = bytes.str();
    const auto stored = assets.get(path);
    ASSERT_TRUE(stored.has_value()) << path;
    EXPECT_EQ(std::string(stored->begin(), stored->end()), expected) << path;
  }
  EXPECT_EQ(files, 14u);
  // The loop cannot notice records that have no file on disk; equal counts rule them out, because
  // 14 distinct paths were found among 14 records.
  EXPECT_EQ(assets.size(), 14u);
}

}  // namespace
}  // namespace nyra
