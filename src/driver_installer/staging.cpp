/*
 * Checks each bundled file in memory against its manifest entry, writes those same bytes into the
 * staging folder, and then takes holds on the folder and its copies. The package is not read again
 * between check and write, so the bytes that were hashed are the bytes that are staged.
 * Preparation has to succeed before the files are held, since holding expects every entry to be
 * present.
 */
#include "src/driver_installer/staging.h"

#include "src/driver_installer/internal/file_io.h"
#include "src/driver_installer/internal/sha256.h"

namespace nyra::driver_installer {

namespace {
std::unexpected<Error> damaged() { return fail(std::string(kDamagedPackage)); }
}  // namespace

// Without separators or a colon, a name joined to a folder stays directly inside it.
bool is_safe_package_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<std::string> verify_package_file(const std::filesystem::path& package_folder,
                                        const PackageFile& entry) {
  // The limit is tested before one is added below, so the sum cannot wrap.
  if (!is_safe_package_name(entry.file) || entry.size > kLargestPackageFile) return damaged();
  // The extra byte exposes a longer file: for an entry of 10 bytes, an 11-byte file yields 11 and
  // is refused, where a 10-byte read would match.
  auto bytes = internal::read_file_prefix(package_folder / entry.file, entry.size + 1);
  if (!bytes || bytes->size() != entry.size) return damaged();
  if (internal::sha256_hex(*bytes) != entry.sha256) return damaged();
  return std::move(*bytes);
}

Result<> prepare_installer_files(system::PrivateFiles& files,
                                 const std::filesystem::path& package_folder,
                                 const std::filesystem::path& staging, const Package& package) {
  if (package.installer != kRequiredInstaller) return damaged();
  if (auto archive = verify_package_file(package_folder,
                                         PackageFile{package.file, package.size, package.sha256});
      !archive) {
    return std::unexpected(archive.error());
  }
  for (const PackageFile& entry : package.files) {
    auto bytes = verify_package_file(package_folder, entry);
    if (!bytes) return std::unexpected(bytes.error());
    // The last argument is true for the installer alone. Copies written before a failure stay in
    // the folder.
    if (!files.write_private_file(staging, entry.file, *bytes, entry.file == package.installer)) {
      return fail(std::string(kCannotPrepareCheckSpace));
    }
  }
  return {};
}

Result<std::unique_ptr<system::HeldFolder>> protect_installer_folder(
    system::PrivateFiles& files, const std::filesystem::path& staging) {
  auto folder = files.hold_folder(staging);
  if (!folder) return fail(std::string(kCannotProtect));
  return folder;
}

Result<HeldFiles> protect_installer_files(const std::vector<PackageFile>& entries,
                                          system::HeldFolder& folder) {
  HeldFiles held;
  held.reserve(entries.size());
  for (const PackageFile& entry : entries) {
    auto file = folder.hold_file(entry.file);
    if (!file) return fail(std::string(kCannotProtect));  // `held` closes what it has
    held.push_back(std::move(*file));
  }
  return held;
}

}  // namespace nyra::driver_installer
