#include "platform/system/held_file_reader.h"

#include <algorithm>

namespace nyra::system {

Result<std::string> PositionalHeldFile::read_contents(std::size_t limit) const {
  std::string bytes;
  // Grown as data arrives: the limit may be far above what the file holds.
  constexpr std::size_t kChunk = 64 * 1024;
  while (bytes.size() < limit) {
    const std::size_t at = bytes.size();
    const std::size_t want = std::min(kChunk, limit - at);
    bytes.resize(at + want);
    const auto got = read_at(at, bytes.data() + at, want);
    if (!got) return std::unexpected(got.error());
    bytes.resize(at + *got);
    if (*got == 0) break;
  }
  return bytes;
}

}  // namespace nyra::system
