/*
 * Creates private folders and files, and holds folders and files open through descriptors. A held
 * folder opens its files relative to its own descriptor, and a held file reads through its own, so
 * both keep referring to what was opened even if the path is later renamed or replaced. Descriptor
 * owns each handle and closes it when its holder goes.
 */
#include "platform/system/linux/linux_private_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/core/named_thread.h"
#include "platform/system/held_file_reader.h"

namespace nyra::system {
namespace {

// Has one owner at a time: moving leaves -1 behind, which the destructor skips, so no descriptor
// is closed twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a write may fail only here).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

class LinuxHeldFile final : public PositionalHeldFile {
 public:
  LinuxHeldFile(Descriptor fd, std::filesystem::path path)
      : PositionalHeldFile(std::move(path)), fd_(std::move(fd)) {}

 private:
  // pread takes the offset as an argument and leaves the descriptor's own position alone. It may
  // return fewer bytes than asked for; read_contents goes on from where the data ended until it
  // gets 0.
  Result<std::size_t> read_at(std::uint64_t offset, char* into, std::size_t size) const override {
    while (true) {
      const ssize_t got = ::pread(fd_.get(), into, size, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR)
        return fail("Cannot read " + path().string() + ": " + os_error_text(errno));
    }
  }

  Descriptor fd_;
};

class LinuxHeldFolder final : public HeldFolder {
 public:
  LinuxHeldFolder(Descriptor fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  const std::filesystem::path& path() const override { return path_; }

  Result<std::unique_ptr<HeldFile>> hold_file(std::string_view name) override {
    const std::string file(name);
    // O_NOFOLLOW makes the open fail when the name is a symbolic link.
    Descriptor fd(::openat(fd_.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return fail("Cannot hold " + file + ": " + os_error_text(errno));
    struct stat info {};
    // Checked on the open descriptor rather than by name, so the answer is about the very file
    // that will be read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return fail("Cannot hold " + file + ": not a regular file");
    }
    return std::unique_ptr<HeldFile>(new LinuxHeldFile(std::move(fd), path_ / file));
  }

 private:
  Descriptor fd_;
  std::filesystem::path path_;
};

class LinuxPrivateFiles final : public PrivateFiles {
 public:
  Result<std::filesystem::path> create_private_folder(const std::filesystem::path& parent,
                                                      std::string_view prefix) override {
    // mkdtemp picks the six characters from letters and digits and retries taken names itself.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the X characters in pattern and creates the folder with
    // access for its owner only.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail("Cannot create a folder in " + parent.string() + ": " + os_error_text(errno));
    }
    return std::filesystem::path(pattern);
  }

  Result<> write_private_file(const std::filesystem::path& folder, std::string_view name,
                              std::string_view bytes, bool executable) override {
    const std::filesystem::path path = folder / std::string(name);
    // Owner only, and without write permission even for the owner. The descriptor that creates the
    // file can still write, since permissions are checked at opening.
    const mode_t mode = executable ? 0500 : 0400;
    Descriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return fail("Cannot write " + path.string() + ": " + os_error_text(errno));
    // write may take only a part: of 10 bytes with 4 written, the next round offers the remaining
    // 6. Empty input skips the loop and leaves an empty file.
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(fd.get(), bytes.data(), bytes.size());
      if (wrote < 0 && errno == EINTR) continue;
      // A result of 0 sets no errno, so EIO stands in for it in the message.
      if (wrote <= 0) {
        return fail("Cannot write " + path.string() + ": " +
                    os_error_text(wrote < 0 ? errno : EIO));
      }
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // A file that existed before keeps its old mode through O_CREAT.
    if (::fchmod(fd.get(), mode) != 0 || !fd.close()) {
      return fail("Cannot write " + path.string() + ": " + os_error_text(errno));
    }
    return {};
  }

  Result<std::unique_ptr<HeldFolder>> hold_folder(const std::filesystem::path& folder) override {
    // O_DIRECTORY refuses anything that is not a folder, and O_NOFOLLOW a link in the last part of
    // the path.
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail("Cannot hold " + folder.string() + ": " + os_error_text(errno));
    return std::unique_ptr<HeldFolder>(new LinuxHeldFolder(std::move(fd), folder));
  }

  void remove_folder(const std::filesystem::path& folder) override {
    std::error_code ec;
    // The error code keeps this from throwing on a file system error, and its value is dropped, so
    // a caller does not learn whether something was left. Symbolic links inside are removed
    // themselves, not followed.
    std::filesystem::remove_all(folder, ec);
  }
};

}  // namespace

std::unique_ptr<PrivateFiles> make_linux_private_files() {
  return std::make_unique<LinuxPrivateFiles>();
}

}  // namespace nyra::system
