/*
 * Checks the asset set against the folder its test table is compared with, and the page fallback
 * that `asset_provider` adds on top of it. Each test builds its own `EmbeddedAssets` over the same
 * table through `assets()`. Expected bytes are read from disk and the expected script digest is
 * computed afresh, so neither comes from the table under test.
 */
#include "src/context/embedded_assets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/shell/bootstrap.h"
#include "src/context/context.h"
#include "src/context/testing/stand_in_assets.h"
#include "testing/alloc_counter.h"

namespace nyra {
namespace {

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  return {text.begin(), text.end()};
}

EmbeddedAssets assets() { return EmbeddedAssets(testing::stand_in_asset_table()); }

TEST(EmbeddedAssets, EveryFileDecompressesToItsBytes) {
  const auto folder = testing::stand_in_dist_folder();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Table keys start with a slash and use forward slashes on every platform, hence
    // `generic_string`.
    const std::string path = "/" + std::filesystem::relative(entry.path(), folder).generic_string();
    const auto content = assets().get(path);
    ASSERT_TRUE(content.has_value()) << path;
    EXPECT_EQ(*content, read_bytes(entry.path())) << path;
  }
  EXPECT_EQ(files, 14u);
  EXPECT_EQ(assets().size(), 14u);
  const auto all = assets().all();
  ASSERT_EQ(all.size(), 14u);
  for (const auto& [path, content] : all) {
    // Dropping the leading slash keeps the path relative; joining an absolute path would replace
    // `folder` instead of extending it.
    EXPECT_EQ(content, read_bytes(folder / path.substr(1))) << path;
  }
}

// Unknown paths, an empty request and one with a query string must all yield the bytes of
// index.html, whereas a path that exists keeps its own file.
TEST(EmbeddedAssets, RequestsWithoutAFileReceiveThePage) {
  const auto page = read_bytes(testing::stand_in_dist_folder() / "index.html");
  const auto provider = asset_provider(assets());
  for (const char* request : {"/", "", "/index", "/index.html", "/nosuch", "/assets/",
                              "/assets/index-qC5Y5esf", "/index.html?x=1"}) {
    const auto served = shell::find_asset(*provider, request);
    ASSERT_TRUE(served.has_value()) << request;
    EXPECT_EQ(std::vector<std::uint8_t>(served->bytes.begin(), served->bytes.end()), page)
        << request;
  }
  const auto css = shell::find_asset(*provider, "/assets/index-qlti-7UC.css");
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->path, "/assets/index-qlti-7UC.css");
  // An exact lookup does not apply the page fallback.
  const auto set = assets();
  EXPECT_EQ(set.find("/nosuch"), nullptr);
  EXPECT_EQ(set.find("index.html"), nullptr);
  EXPECT_FALSE(set.get("/assets").has_value());
}

TEST(EmbeddedAssets, LookupAllocatesNothing) {
  const auto set = assets();
  const char* paths[] = {"/index.html", "/nosuch", "/assets/index-qlti-7UC.css", "",
                         "/assets/geist-mono-symbols2-wght-normal-CO5SzqOn.woff2"};
  // Taken after the set and the path array exist, so the difference covers the lookups alone.
  const auto before = nyra::testing::thread_allocations();
  int found = 0;
  for (const char* path : paths) found += set.find(path) != nullptr ? 1 : 0;
  EXPECT_EQ(nyra::testing::thread_allocations(), before);
  // The page, the stylesheet and the font are found; "/nosuch" and the empty path are not, so both
  // outcomes are measured.
  EXPECT_EQ(found, 3);
}

TEST(EmbeddedAssets, GlobalScriptHashIsTheBootstrapDigest) {
  // A repeated `sodium_init` returns 1, so only a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string_view script = shell::kBootstrapScript;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  const std::vector<std::string> expected{std::string("'sha256-") + base64 + "'"};
  EXPECT_EQ(assets().csp_hashes("/index.html"), expected);
  // A different page gives the same list, since the page argument does not affect the result.
  EXPECT_EQ(assets().csp_hashes("/other.html"), expected);
}

}  // namespace
}  // namespace nyra
