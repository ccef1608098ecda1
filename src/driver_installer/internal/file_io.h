// Bounded file reading and a replace-by-rename writer, shared by the pending-install file and the
// package checks. Failures carry the system's error number so callers can tell "not found" apart;
// the number never reaches the user.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace nyra::driver_installer::internal {

// At most `limit` bytes from the start of the file, links followed. A file longer than `limit`
// yields exactly `limit` bytes, so a caller that needs n bytes asks for n + 1 to see "too long".
std::expected<std::string, int> read_file_prefix(const std::filesystem::path& path,
                                                 std::size_t limit);

// Writes `bytes` to a new file beside `path` and renames it over `path`, so a reader sees the old
// content or the new one, never a part. The temporary file is removed when anything fails.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nyra::driver_installer::internal
