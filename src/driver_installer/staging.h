// Checking the bundled package against the pinned manifest and copying the checked bytes into a
// private staging folder, then holding the folder and every copy so that what the signature check
// and the installer see is what was checked. Runs on the installer thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "platform/system/private_files.h"
#include "src/driver_installer/manifest.h"

namespace nyra::driver_installer {

inline constexpr std::string_view kDamagedPackage =
    "The bundled VB-CABLE package is missing or damaged. Reinstall Nyra NC from a trusted source.";
inline constexpr std::string_view kCannotPrepareCheckSpace =
    "Cannot prepare the driver installer. Check free disk space and try again.";
inline constexpr std::string_view kCannotPrepare = "Cannot prepare the driver installer.";
inline constexpr std::string_view kCannotProtect = "Cannot protect the driver installer files.";

inline constexpr std::string_view kRequiredInstaller = "VBCABLE_Setup_x64.exe";
inline constexpr std::uint64_t kLargestPackageFile = 2'000'000;  // decimal, not 2 MiB
inline constexpr std::string_view kStagingPrefix = "NyraNC-VBCABLE-";

// Non-empty, not "." or "..", and only ASCII letters, digits, ".", "_" and "-".
bool is_safe_package_name(std::string_view name);

// The file's bytes when its name is safe, its size within the limit and both its length and its
// digest match the entry; kDamagedPackage otherwise. Reads at most size + 1 bytes, so an oversized
// or endless file costs no more than the entry promises.
Result<std::string> verify_package_file(const std::filesystem::path& package_folder,
                                        const PackageFile& entry);

// Checks the installer's name, then the archive (discarded), then each file in manifest order,
// writing each checked copy into `staging` before checking the next.
Result<> prepare_installer_files(system::PrivateFiles& files,
                                 const std::filesystem::path& package_folder,
                                 const std::filesystem::path& staging, const Package& package);

using HeldFiles = std::vector<std::unique_ptr<system::HeldFile>>;

Result<std::unique_ptr<system::HeldFolder>> protect_installer_folder(
    system::PrivateFiles& files, const std::filesystem::path& staging);
// Every staged file in manifest order; at the first failure the ones already held are released.
Result<HeldFiles> protect_installer_files(const std::vector<PackageFile>& entries,
                                          system::HeldFolder& folder);

}  // namespace nyra::driver_installer
