#include "src/driver_installer/internal/file_io.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <random>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>

namespace nyra::driver_installer::internal {

namespace {

// The C library's descriptor calls, in each system's spelling; descriptors are not inherited by
// programs started later (the installer).
#ifdef _WIN32
int open_for_reading(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
// A new file beside `path` with a random suffix; `temp` receives its name.
int create_beside(const std::filesystem::path& path, std::filesystem::path& temp) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = path;
    temp += "." + std::to_string(random());
    const int fd = ::_wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}
int read_some(int fd, char* data, std::size_t size) {
  return ::_read(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
int write_some(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
int sync_file(int fd) { return ::_commit(fd); }
void close_file(int fd) { ::_close(fd); }
// rename() will not replace an existing file on Windows.
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  errno = EIO;
  return -1;
}
void remove_file(const std::filesystem::path& path) { ::_wunlink(path.c_str()); }
#else
int open_for_reading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}
int create_beside(const std::filesystem::path& path, std::filesystem::path& temp) {
  std::string pattern = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  temp = pattern;
  return fd;
}
ssize_t read_some(int fd, char* data, std::size_t size) { return ::read(fd, data, size); }
ssize_t write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int sync_file(int fd) { return ::fsync(fd); }
void close_file(int fd) { ::close(fd); }
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}
void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }
#endif

// Closes on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close_file(fd);
  }
};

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
    const std::size_t want = std::min(kChunk, limit - bytes.size());
    const std::size_t at = bytes.size();
    bytes.resize(at + want);
    const auto got = read_some(file.fd, bytes.data() + at, want);
    if (got < 0) {
      if (errno == EINTR) {
        bytes.resize(at);
        continue;
      }
      return std::unexpected(errno);
    }
    bytes.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp;
  Fd file{create_beside(path, temp)};
  if (file.fd < 0) return std::unexpected(errno);
  int error = 0;
  if (!write_all(file.fd, bytes) || sync_file(file.fd) != 0) error = errno != 0 ? errno : EIO;
  // Windows renames no file that is still open.
  close_file(file.fd);
  file.fd = -1;
  if (error == 0 && rename_over(temp, path) != 0) error = errno;
  if (error != 0) {
    remove_file(temp);
    return std::unexpected(error);
  }
  return {};
}

}  // namespace nyra::driver_installer::internal
