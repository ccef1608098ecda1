#include "platform/updater/common/minisign.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/updater/common/package.h"
#include "platform/updater/testing/signing.h"

namespace nyra::updater {
namespace {
namespace fs = std::filesystem;
using testing::base64;
using testing::unbase64;

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::move(TempFolder::create(fs::temp_directory_path()).value());
    key_ = testing::make_key(folder_.path(), "main");
    other_ = testing::make_key(folder_.path(), "other");
    data_path_ = folder_.path() / "data.bin";
    for (int i = 0; i < 300000; ++i) data_.push_back(static_cast<char>(i * 7 + i / 256));
    testing::write_program(data_path_, data_);
  }

  Result<> verify(const testing::TestKey& key, const std::string& signature_file,
                  std::string_view data, std::size_t piece_bytes) {
    auto parsed_key = parse_minisign_key_base64(key.pubkey);
    if (!parsed_key) return std::unexpected(parsed_key.error());
    auto signature = parse_minisign_signature(signature_file);
    if (!signature) return std::unexpected(signature.error());
    std::vector<std::span<const std::uint8_t>> pieces;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t at = 0; at < data.size(); at += piece_bytes) {
      pieces.emplace_back(bytes + at, std::min(piece_bytes, data.size() - at));
    }
    return verify_minisign(*parsed_key, *signature, pieces);
  }

  TempFolder folder_;
  testing::TestKey key_;
  testing::TestKey other_;
  fs::path data_path_;
  std::string data_;
};

TEST_F(MinisignTest, KeyFileHasTheRealLayout) {
  // minisign names the key id in the comment as a hexadecimal number without leading zeros, so the
  // comment line is at most 55 characters; the key line is always 56.
  const auto& text = key_.public_file_text;
  const auto first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  const auto key = parse_minisign_key(text);
  ASSERT_TRUE(key);
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = id << 8 | key->key_id[static_cast<std::size_t>(i)];
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(id));
  EXPECT_EQ(text.substr(0, first), std::string("untrusted comment: minisign public key ") + hex);
  EXPECT_LE(first, 55u);
  EXPECT_EQ(text.size(), first + 1 + 56 + 1);
  EXPECT_EQ(key_.pubkey, base64(text));
  const auto parsed = parse_minisign_key_base64(key_.pubkey);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_id, key->key_id);
  EXPECT_EQ(parsed->public_key, key->public_key);
}

TEST_F(MinisignTest, RefusesWhatIsNotAnEd25519Key) {
  const auto& text = key_.public_file_text;
  const auto key_line = text.substr(text.find('\n') + 1, 56);
  auto wrong_algorithm = unbase64(key_line);
  wrong_algorithm[1] = 'X';
  const std::string bad[] = {
      "",
      text.substr(0, text.find('\n') + 1),  // comment only
      key_line + "\n",                      // key only
      "comment\n" + key_line + "\n",        // not an untrusted comment
      "untrusted comment: k\n" + base64(unbase64(key_line).substr(0, 41)) + "\n",  // short
      "untrusted comment: k\n" + base64(wrong_algorithm) + "\n",
      text + text,
  };
  for (const auto& key : bad) {
    EXPECT_FALSE(parse_minisign_key(key)) << key;
    EXPECT_FALSE(parse_minisign_key_base64(base64(key))) << key;
  }
  EXPECT_FALSE(parse_minisign_key_base64(key_.pubkey.substr(1)));
  EXPECT_FALSE(parse_minisign_key_base64("not base64 at all!"));
}

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerifyInAnyPieces) {
  for (const bool legacy : {false, true}) {
    const auto signature = testing::sign_file(key_, data_path_, legacy);
    const auto parsed = parse_minisign_signature(signature);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "nyra test package");
    for (const std::size_t piece : {data_.size(), std::size_t{65536}, std::size_t{1000}}) {
      EXPECT_TRUE(verify(key_, signature, data_, piece)) << legacy << " " << piece;
    }
  }
}

TEST_F(MinisignTest, RefusesDamagedDataAndSignatures) {
  for (const bool legacy : {false, true}) {
    const auto good = testing::sign_file(key_, data_path_, legacy);
    auto flipped = data_;
    flipped[123457] ^= 0x01;
    EXPECT_FALSE(verify(key_, good, flipped, 4096)) << "flipped byte";
    EXPECT_FALSE(verify(key_, good, data_ + "x", 4096)) << "longer data";

    const auto others = testing::sign_file(other_, data_path_, legacy);
    EXPECT_FALSE(verify(key_, others, data_, 4096)) << "key id mismatch";
    EXPECT_FALSE(verify(key_, testing::with_key_id_of(others, key_), data_, 4096))
        << "another key's signature under our key id";

    auto comment = good;
    const auto at = comment.find("nyra test package");
    comment.replace(at, 4, "NYRA");
    EXPECT_TRUE(parse_minisign_signature(comment));
    EXPECT_FALSE(verify(key_, comment, data_, 4096)) << "altered trusted comment";

    for (const std::size_t cut : {good.size() - 2, good.size() / 2, std::size_t{10}}) {
      EXPECT_FALSE(parse_minisign_signature(good.substr(0, cut))) << "truncated at " << cut;
    }
    auto algorithm = good;
    const auto line_start = algorithm.find('\n') + 1;
    auto line = unbase64(algorithm.substr(line_start, 100));
    line[1] = 'x';
    algorithm.replace(line_start, 100, base64(line));
    EXPECT_FALSE(parse_minisign_signature(algorithm)) << "unknown algorithm";
  }
}

}  // namespace
}  // namespace nyra::updater
