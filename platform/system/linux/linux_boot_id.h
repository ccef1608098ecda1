// The boot identifier on Linux: the kernel's random boot id, which changes at every boot.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/system/boot_id_file.h"

namespace nyra::system {

inline constexpr const char* kLinuxBootIdFile = "/proc/sys/kernel/random/boot_id";

inline std::unique_ptr<BootIdentity> make_linux_boot_identity(
    std::filesystem::path file = kLinuxBootIdFile) {
  return make_file_boot_identity(std::move(file));
}

}  // namespace nyra::system
