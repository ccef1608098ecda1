#include "src/driver_installer/internal/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace nyra::driver_installer::internal {

namespace {
// Closes on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}
}  // namespace

std::expected<std::string, int> read_file_prefix(const std::filesystem::path& path,
                                                 std::size_t limit) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno);
  std::string bytes;
  // Grow as data arrives: the limit may be far above what the file holds.
  constexpr std::size_t kChunk = 64 * 1024;
  while (bytes.size() < limit) {
    const std::size_t want = std::min(kChunk, limit - bytes.size());
    const std::size_t at = bytes.size();
    bytes.resize(at + want);
    const ssize_t got = ::read(file.fd, bytes.data() + at, want);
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
  std::string temp = path.string() + ".XXXXXX";
  Fd file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno);
  int error = 0;
  if (!write_all(file.fd, bytes) || ::fsync(file.fd) != 0) error = errno != 0 ? errno : EIO;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace nyra::driver_installer::internal
