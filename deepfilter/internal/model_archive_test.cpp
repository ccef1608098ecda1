/*
 * Checks the model archive reader, mostly on archives built in memory with the writing side of
 * libarchive. make_tar_gz turns a list of paths and contents into a tar, compressed or plain, and
 * gzip_of wraps bytes in gzip alone, so that a fault can be placed in either layer. One test reads
 * the built-in archive instead and pins values of its configuration. The failure test compares
 * error sentences word for word, so rewording a message in the reader has to be matched there.
 */
#include "deepfilter/internal/model_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace nyra::deepfilter {
namespace {

struct Member {
  std::string path;
  std::string data;
};

// A gzip-compressed tar archive of `members`, made in memory.
std::vector<std::uint8_t> make_tar_gz(const std::vector<Member>& members, bool gzip = true) {
  // The memory writer cannot grow its buffer, so 4 MiB is the upper limit for a test archive.
  // `used` receives the bytes written, and the resize at the end trims the rest.
  std::vector<std::uint8_t> out(4 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    // Tar stores the length in the header, ahead of the data, so it must be set before the header
    // is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0664);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and of the gzip stream; `used` has its final value only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// `data` compressed as one gzip member, without a tar layer.
std::vector<std::uint8_t> gzip_of(const std::string& data) {
  // The extra 64 KiB leave room for the gzip framing and for input that does not shrink.
  std::vector<std::uint8_t> out(data.size() + (1 << 16));
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format writes the content without any header. It takes just one entry, which must be a
  // regular file, hence the file type set below.
  archive_write_set_format_raw(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

const std::string kConfig = "[train]\nmodel = deepfilternet3\n\n[df]\nsr = 48000\n";

TEST(ModelArchive, BuiltInArchiveHoldsThreeModelsAndTheConfiguration) {
  const auto data = df_builtin_archive();
  // The embedded length is the archive file's, whatever it was repacked to.
  EXPECT_EQ(data.size(), std::filesystem::file_size(NYRA_DF_ARCHIVE_PATH));
  auto archive = df_model_archive_read(data);
  ASSERT_TRUE(archive) << archive.error().full_text();
  // Only lower bounds are checked, so repacked or retrained models pass while a missing or badly
  // shortened one fails.
  EXPECT_GT(archive->enc.size(), 1'000'000u);
  EXPECT_GT(archive->erb_dec.size(), 1'000'000u);
  EXPECT_GT(archive->df_dec.size(), 1'000'000u);
  const std::pair<const char*, const char*> expected[] = {
      {"sr", "48000"},       {"fft_size", "960"}, {"hop_size", "480"},
      {"nb_erb", "32"},      {"nb_df", "96"},     {"df_order", "5"},
      {"df_lookahead", "2"}, {"norm_tau", "1"},   {"min_nb_erb_freqs", "2"}};
  for (const auto& [key, value] : expected) {
    const std::string* found = archive->config.find("df", key);
    // Stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, value) << key;
  }
  EXPECT_EQ(*archive->config.find("deepfilternet", "conv_lookahead"), "2");
  EXPECT_EQ(*archive->config.find("deepfilternet", "conv_ch"), "64");
  EXPECT_EQ(*archive->config.find("train", "model"), "deepfilternet3");
  // An absent key gives nullptr, in contrast to the present but empty "device" below.
  EXPECT_EQ(archive->config.find("df", "norm_alpha"), nullptr);
  // Values are taken without surrounding blanks; an empty value stays empty.
  EXPECT_EQ(*archive->config.find("train", "device"), "");
}

// "xenc.onnx" ends with a wanted name and "enc.onnx.bak" starts with one. Both follow the real
// encoder, and a later match replaces an earlier one, so a looser comparison would show up as
// wrong bytes in `enc`.
TEST(ModelArchive, MembersMatchByTheirLastPathComponent) {
  auto archive = df_model_archive_read(make_tar_gz({
      {"models/deep/enc.onnx", "E"},
      {"win\\style\\erb_dec.onnx", "M"},
      {"df_dec.onnx", "D"},
      {"xenc.onnx", "not the encoder"},
      {"enc.onnx.bak", "nor this"},
      {"README", "skipped"},
      {"a/config.ini", kConfig},
  }));
  ASSERT_TRUE(archive) << archive.error().full_text();
  EXPECT_EQ(archive->enc, bytes("E"));
  EXPECT_EQ(archive->erb_dec, bytes("M"));
  EXPECT_EQ(archive->df_dec, bytes("D"));
  ASSERT_NE(archive->config.find("df", "sr"), nullptr);
}

// Reading succeeds although two models and the configuration are absent; only empty parts tell the
// caller so.
TEST(ModelArchive, MissingMembersLeaveEmptyParts) {
  auto archive = df_model_archive_read(make_tar_gz({{"enc.onnx", "E"}, {"xenc.onnx", "X"}}));
  ASSERT_TRUE(archive) << archive.error().full_text();
  EXPECT_EQ(archive->enc, bytes("E"));
  EXPECT_TRUE(archive->erb_dec.empty());
  EXPECT_TRUE(archive->df_dec.empty());
  EXPECT_TRUE(archive->config.empty());
}

TEST(ModelArchive, TheLaterConfigurationCounts) {
  auto archive = df_model_archive_read(make_tar_gz({
      {"one/config.ini", "[df]\nsr = 1\nnb_df = 7\n"},
      {"two/config.ini", "[df]\nsr = 2\n"},
  }));
  ASSERT_TRUE(archive) << archive.error().full_text();
  EXPECT_EQ(*archive->config.find("df", "sr"), "2");
  // The later document replaces the earlier one as a whole.
  EXPECT_EQ(archive->config.find("df", "nb_df"), nullptr);
}

TEST(ModelArchive, FailuresNameTheirStep) {
  const auto good = make_tar_gz({{"enc.onnx", std::string(20000, 'e')}, {"config.ini", kConfig}});

  // Damaged compressed data inside the deflate stream.
  auto damaged = good;
  // Bytes 20 to 59 are changed, and the signature in bytes 0 and 1 stays whole, so the fault gets
  // past the reader's own check and is found by the decompressor. XOR with a non-zero value is
  // sure to alter each byte.
  for (std::size_t i = 20; i < 60; ++i) damaged[i] ^= 0x5a;
  // An archive that ends inside a member header.
  const auto tar = make_tar_gz({{"enc.onnx", "E"}, {"config.ini", kConfig}}, false);
  // gzip of the first 1.3 KiB of a tar stream: a header, its data block, then a cut header.
  const auto truncated = gzip_of(std::string(tar.begin(), tar.begin() + 1024 + 300));

  // `what` only labels a failed check, while `sentence` must equal the error's message exactly.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    const char* sentence;
  };
  // The plain 'z' bytes and the empty input are refused by the signature check. The gzip of 'z'
  // bytes passes it and fails in the tar reader, yet with the same sentence; the two differ only
  // in their causes.
  const Case cases[] = {
      {"damaged gzip", damaged, "Could not open model tar entry."},
      {"stream ends inside a header", truncated, "Could not open model tar entry."},
      {"not an archive", bytes(std::string(4096, 'z')), "Could not open model tar entry."},
      {"empty input", {}, "Could not open model tar entry."},
      {"gzip of data that is not tar", gzip_of(std::string(4096, 'z')),
       "Could not open model tar entry."},
      {"config that is not INI", make_tar_gz({{"config.ini", "[df]\nno equals sign here\n"}}),
       "Could not load config from tar file."},
  };
  for (const Case& c : cases) {
    auto archive = df_model_archive_read(c.data);
    ASSERT_FALSE(archive) << c.what;
    EXPECT_EQ(archive.error().message, c.sentence) << c.what;
    // Only the presence of a cause is checked, because its wording often comes from libarchive.
    EXPECT_FALSE(archive.error().causes.empty()) << c.what;
  }
}

}  // namespace
}  // namespace nyra::deepfilter
