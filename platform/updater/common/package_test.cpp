#include "platform/updater/common/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/updater/common/launch.h"
#include "platform/updater/testing/https_server.h"
#include "platform/updater/testing/signing.h"
#include "testing/eventually.h"

namespace nyra::updater {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::run_or_fault;

PackageBuffer buffer_of(const std::string& bytes, std::size_t piece = 7777) {
  PackageBuffer buffer;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const auto length = std::min(piece, bytes.size() - at);
    buffer.append({reinterpret_cast<const std::uint8_t*>(bytes.data() + at), length});
  }
  return buffer;
}

TEST(PackageBufferTest, KeepsBytesInOrderAcrossBlocks) {
  std::string bytes;
  for (std::size_t i = 0; i < PackageBuffer::kBlockBytes * 2 + 12345; ++i) {
    bytes.push_back(static_cast<char>(i % 251));
  }
  const auto buffer = buffer_of(bytes, 300007);
  EXPECT_EQ(buffer.size(), bytes.size());
  std::string joined;
  for (const auto piece : buffer.pieces()) {
    EXPECT_LE(piece.size(), PackageBuffer::kBlockBytes);
    joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  EXPECT_EQ(joined, bytes);
  EXPECT_TRUE(PackageBuffer().pieces().empty());
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::move(TempFolder::create(fs::temp_directory_path()).value());
    parent_ = work_.path() / "unpacked";
    fs::create_directories(parent_);
    source_ = work_.path() / "source";
    fs::create_directories(source_);
  }

  // Packs the entries of `source_` with `tar_options` into a package and returns its bytes.
  std::string pack(const std::string& tar_options, const std::string& entries) {
    const auto package = work_.path() / "package";
    run_or_fault("tar " + tar_options + " -cf '" + package.string() + "' -C '" + source_.string() +
                 "' " + entries);
    return read_file(package);
  }

  bool parent_is_empty() const { return fs::is_empty(parent_); }

  TempFolder work_;
  fs::path parent_;
  fs::path source_;
};

TEST_F(UnpackTest, UnpacksTheOneProgramIntoAPrivateFolder) {
  testing::write_program(source_ / "setup.sh", "#!/bin/sh\necho installing\n");
  for (const auto& entries : {std::string("setup.sh"), std::string(".")}) {
    auto unpacked = unpack_installer(buffer_of(pack("-z", entries)), parent_, 1 << 20);
    ASSERT_TRUE(unpacked) << entries << ": " << unpacked.error().message;
    EXPECT_EQ(unpacked->program, unpacked->folder.path() / "setup.sh");
    EXPECT_EQ(unpacked->folder.path().parent_path(), parent_);
    EXPECT_EQ(read_file(unpacked->program), "#!/bin/sh\necho installing\n");
    struct stat folder {};
    ASSERT_EQ(::stat(unpacked->folder.path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::status(unpacked->program).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_TRUE(parent_is_empty()) << "a dropped folder is removed";
}

TEST_F(UnpackTest, RefusesAnythingButOneProgramAndLeavesNothing) {
  testing::write_program(source_ / "setup.sh", "#!/bin/sh\n");
  testing::write_program(source_ / "second.sh", "#!/bin/sh\n");
  fs::create_symlink("/etc/passwd", source_ / "link");
  fs::create_hard_link(source_ / "setup.sh", source_ / "hard");
  testing::write_program(work_.path() / "big", std::string(5000, 'b'));
  fs::create_directories(source_ / "sub");
  fs::rename(work_.path() / "big", source_ / "sub" / "big");

  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"two programs", pack("-z", "setup.sh second.sh")},
      {"a symbolic link", pack("-z", "link")},
      {"a hard link", pack("-z", "setup.sh hard")},
      {"not compressed", pack("", "setup.sh")},
      {"another compression", pack("-J", "setup.sh")},
      {"no program", pack("-z", "--no-recursion sub")},
      {"over the size limit", pack("-z", "sub/big")},
      {"not an archive", std::string(1000, 'x')},
      {"empty", ""},
      {"cut short", pack("-z", "setup.sh").substr(0, 60)},
  };
  for (const auto& c : cases) {
    auto unpacked = unpack_installer(buffer_of(c.bytes), parent_, 4096);
    EXPECT_FALSE(unpacked) << c.what;
    EXPECT_TRUE(parent_is_empty()) << c.what;
  }
}

TEST_F(UnpackTest, StartsTheProgramDetachedInItsFolder) {
  const auto record = work_.path() / "record";
  testing::write_program(source_ / "setup.sh",
                         "#!/bin/sh\n"
                         "{ pwd; for a in \"$@\"; do echo \"$a\"; done;"
                         " ps -o sid= -p $$ | tr -d ' '; } > '" +
                             record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                             record.string() + "'\n");
  auto unpacked = unpack_installer(buffer_of(pack("-z", "setup.sh")), parent_, 1 << 20);
  ASSERT_TRUE(unpacked);
  ASSERT_TRUE(start_detached(unpacked->program, installer_arguments(4242, "/opt/nyra/nyra-nc"),
                             unpacked->folder.path()));
  ASSERT_TRUE(nyra::testing::eventually([&] { return fs::exists(record); }));
  const auto lines = read_file(record);
  const auto expected_start = unpacked->folder.path().string() +
                              "\n--passive\n--wait-pid\n4242\n--restart\n/opt/nyra/nyra-nc\n";
  EXPECT_EQ(lines.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(lines.substr(expected_start.size()), std::to_string(::getsid(0)) + "\n")
      << "the installer runs in a session of its own";

  EXPECT_FALSE(start_detached(parent_ / "missing", {}, parent_));
}

}  // namespace
}  // namespace nyra::updater
