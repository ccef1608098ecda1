/*
 * Reads a bounded prefix of a file and replaces a file's content through a temporary sibling.
 * Small wrappers give the Windows and POSIX calls one shape, so read_file_prefix and write_all are
 * written once, while replace_file has a version per platform. Fd owns the open descriptor and
 * closes it on each return path. Errors travel as errno values, saved before the clean-up can
 * overwrite them.
 */
#include "src/driver_installer/internal/file_io.h"

#include <fcntl.h>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
// clang-format on

#include <random>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace nyra::driver_installer::internal {

namespace {

#ifdef _WIN32
// The C run-time's descriptors, which set errno as the POSIX calls do.
int open_for_reading(const std::filesystem::path& path) {
  int fd = -1;
  if (::_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0) {
    return -1;
  }
  return fd;
}
int read_some(int fd, char* bytes, std::size_t size) {
  // The count is capped at 1 GiB so that it fits the int result; callers loop for the rest.
  return ::_read(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
int write_some(int fd, const char* bytes, std::size_t size) {
  return ::_write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
void close_descriptor(int fd) { ::_close(fd); }
#else
int open_for_reading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}
ssize_t read_some(int fd, char* bytes, std::size_t size) { return ::read(fd, bytes, size); }
ssize_t write_some(int fd, const char* bytes, std::size_t size) { return ::write(fd, bytes, size); }
void close_descriptor(int fd) { ::close(fd); }
#endif

// Closes on scope exit.
struct Fd {
  // -1 means nothing is owned, and the destructor then does nothing.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close_descriptor(fd);
  }
};

// A write may take part of the data: of 10 bytes with 4 taken, the next turn sends the remaining
// 6. A result of 0 counts as failure, or the loop might never end.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto wrote = write_some(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

std::expected<std::string, int> read_file_prefix(const std::filesystem::path& path,
                                                 std::size_t limit) {
  Fd file{open_for_reading(path)};
  if (file.fd < 0) return std::unexpected(errno);
  std::string bytes;
  // Grow as data arrives: the limit may be far above what the file holds.
  constexpr std::size_t kChunk = 64 * 1024;
  while (bytes.size() < limit) {
    // With a limit of 100000, the first request is for 65536 bytes and, once that is filled, the
    // next is for 34464.
    const std::size_t want = std::min(kChunk, limit - bytes.size());
    const std::size_t at = bytes.size();
    bytes.resize(at + want);
    const auto got = read_some(file.fd, bytes.data() + at, want);
    if (got < 0) {
      if (errno == EINTR) {
        // Drops the space added for this attempt, so the retry begins at the same offset.
        bytes.resize(at);
        continue;
      }
      return std::unexpected(errno);
    }
    // Trims to what arrived; a short read is not taken as the end of the file, only 0 is.
    bytes.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

#ifdef _WIN32
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  // A new name beside the file, made exclusively: a name already taken is tried again.
  std::random_device random;
  std::filesystem::path temp;
  Fd file;
  for (int attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
    temp = path;
    temp += "." + std::to_string(random());
    if (::_wsopen_s(&file.fd, temp.c_str(),
                    _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYRW,
                    _S_IREAD | _S_IWRITE) != 0) {
      file.fd = -1;
      if (errno != EEXIST) break;
    }
  }
  if (file.fd < 0) return std::unexpected(errno);
  int error = 0;
  if (!write_all(file.fd, bytes) || ::_commit(file.fd) != 0) error = errno != 0 ? errno : EIO;
  // Closed before the move, since Windows would refuse to rename the file while this descriptor is
  // open. The exchange leaves -1, so Fd does not close it twice.
  close_descriptor(std::exchange(file.fd, -1));
  // Windows' rename refuses an existing target; this one replaces it.
  if (error == 0 && !::MoveFileExW(temp.c_str(), path.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = EIO;
  }
  if (error != 0) {
    ::_wunlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}
#else
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::string temp = path.string() + ".XXXXXX";
  Fd file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno);
  int error = 0;
  // Flushed before the rename, so the new name does not reach the disk ahead of its data.
  if (!write_all(file.fd, bytes) || ::fsync(file.fd) != 0) error = errno != 0 ? errno : EIO;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}
#endif

}  // namespace nyra::driver_installer::internal
