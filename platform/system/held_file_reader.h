// The part of a held file that every system shares: its path, and reading its content in chunks
// from the start, through a positional read of the system's own on the held handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/system/private_files.h"

namespace nyra::system {

class PositionalHeldFile : public HeldFile {
 public:
  explicit PositionalHeldFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const final { return path_; }
  Result<std::string> read_contents(std::size_t limit) const final;

 protected:
  // Up to `size` bytes at `offset` into `into`: how many it read, 0 at the end of the file.
  virtual Result<std::size_t> read_at(std::uint64_t offset, char* into, std::size_t size) const = 0;

 private:
  std::filesystem::path path_;
};

}  // namespace nyra::system
