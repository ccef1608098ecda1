// Private temporary folders whose files stay as they were checked: a folder only the user can
// enter, files written once, then held open so what runs later is what was checked.
//
// Windows holds the folder and each file with handles that share reading only, so nothing can
// change, rename or delete them while held. Linux has no share modes: the folder is made with
// mode 0700 and the files read-only, and a held file is a read-only descriptor opened relative to
// the held folder without following links; its content is read through that descriptor.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/error.h"

namespace nyra::system {

// A file held open for reading. Thread: its owner's.
class HeldFile {
 public:
  virtual ~HeldFile() = default;
  virtual const std::filesystem::path& path() const = 0;
  // Up to `limit` bytes of the held copy, from its start; never through the path.
  virtual Result<std::string> read_contents(std::size_t limit) const = 0;
};

// A folder held open; its files are held through it. Thread: its owner's.
class HeldFolder {
 public:
  virtual ~HeldFolder() = default;
  virtual const std::filesystem::path& path() const = 0;
  // The file `name` directly inside the folder (a link is refused).
  virtual Result<std::unique_ptr<HeldFile>> hold_file(std::string_view name) = 0;
};

class PrivateFiles {
 public:
  virtual ~PrivateFiles() = default;
  // Creates a new folder in `parent` named `prefix` and 6 random characters from A–Z, a–z and 0–9,
  // exclusively (a name already taken is retried with new characters), open to the user only.
  virtual Result<std::filesystem::path> create_private_folder(const std::filesystem::path& parent,
                                                              std::string_view prefix) = 0;
  // Creates `name` in `folder` (or replaces its content) with `bytes`, read-only afterwards;
  // `executable` lets it be started as a program.
  virtual Result<> write_private_file(const std::filesystem::path& folder, std::string_view name,
                                      std::string_view bytes, bool executable) = 0;
  virtual Result<std::unique_ptr<HeldFolder>> hold_folder(const std::filesystem::path& folder) = 0;
  // Removes the folder and everything in it; failures are ignored.
  virtual void remove_folder(const std::filesystem::path& folder) = 0;
};

}  // namespace nyra::system
