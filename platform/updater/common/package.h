// The downloaded package: held in memory while it arrives and is verified, then its installer is
// written out into a fresh folder that nobody else can write to.
//
// On Linux a package is a gzip-compressed tar holding one installer program; the folder has mode
// 0700. On Windows a package is a zip archive holding one installer, or the installer program
// itself; the folder sits in the user's own temporary folder. The installer is then started
// detached in that folder (launch.h) with the passive-mode options, this process's id and the path
// of the program to start again once this process has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/core/error.h"

namespace nyra::updater {

// Bytes kept in blocks, so a growing package is never copied to a bigger buffer.
class PackageBuffer {
 public:
  static constexpr std::size_t kBlockBytes = 1 << 20;

  void append(std::span<const std::uint8_t> bytes);
  std::uint64_t size() const { return size_; }
  std::vector<std::span<const std::uint8_t>> pieces() const;

 private:
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::uint64_t size_ = 0;
};

// A folder removed with everything in it when dropped, unless kept.
class TempFolder {
 public:
  // Creates "<parent>/nyra-nc-update-XXXXXX" (mode 0700 on Linux), a name nothing held before.
  static Result<TempFolder> create(const std::filesystem::path& parent);
  TempFolder() = default;
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct UnpackedInstaller {
  TempFolder folder;
  std::filesystem::path program;
};

// The name a package that is the installer itself is written under (Windows).
inline constexpr const char* kBareInstallerName = "nyra-nc-setup.exe";

// Writes the one installer program of `package` into a fresh folder under `parent`. Fails on
// anything but an archive of this system's kind with exactly one regular file (directories aside),
// or on Windows a program ("MZ") that is not in an archive, or when the program would exceed
// `max_bytes`; the folder is then gone.
Result<UnpackedInstaller> unpack_installer(const PackageBuffer& package,
                                           const std::filesystem::path& parent,
                                           std::uint64_t max_bytes);

// The installer's options: passive mode, the process to wait for and the program to start again.
std::vector<std::string> installer_arguments(std::uint64_t wait_pid,
                                             const std::filesystem::path& restart);

}  // namespace nyra::updater
