/*
 * Keeps a small JSON record of the boot during which an install was left pending, and works out
 * from it what the setup still needs. Saving writes the given boot identifier, and the phase check
 * reads it back and compares it with that of the running system. Failures are returned as fixed
 * messages, while a file that does not exist counts as nothing pending.
 */
#include "src/driver_installer/pending_install.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "src/driver_installer/internal/file_io.h"
#include "src/driver_installer/internal/strict_json.h"

namespace nyra::driver_installer {

namespace {
// The written file is 50 bytes; anything far beyond that is not ours, and reading it whole could
// exhaust memory. Longer content counts as content that does not parse.
constexpr std::size_t kMaxPendingFileBytes = 1 << 20;
}  // namespace

std::string format_boot_id(const system::BootGuid& guid) {
  // The text takes 8+4+4+4+12 digits and 4 dashes, 36 characters, plus the terminator that
  // snprintf writes and the return drops.
  std::array<char, 37> text{};
  std::snprintf(text.data(), text.size(), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                guid.data1, guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2],
                guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return std::string(text.data(), 36);
}

Result<std::string> read_restart_status(const system::BootIdentity& boot) {
  auto guid = boot.boot_guid();
  // A value-initialised GUID counts as no answer; otherwise two boots that both reported it would
  // look like the same one.
  if (!guid || *guid == system::BootGuid{}) return fail(std::string(kCannotCheckRestart));
  return format_boot_id(*guid);
}

Result<std::filesystem::path> pending_install_path(const DriverHost& app) {
  // An unset callback is treated like a failing one; either way its own message is replaced below.
  auto folder =
      app.local_data_folder ? app.local_data_folder() : Result<std::filesystem::path>(fail(""));
  if (!folder) return fail(std::string(kCannotReadStatePath));
  return *folder / kPendingInstallFileName;
}

std::string pending_install_text(std::string_view boot_id) {
  std::string text;
  text.reserve(128);
  text += "{\"boot_id\":\"";
  // Standard escaping; a boot identifier never needs any.
  for (char c : boot_id) {
    // Where char is signed, bytes from 0x80 up would be negative, fall below 0x20 and be escaped
    // by mistake.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      text += escape;
    } else {
      text += c;
    }
  }
  text += "\"}";
  return text;
}

std::optional<PendingInstall> parse_pending_install(std::string_view text) {
  internal::StrictJsonReader reader(text);
  PendingInstall record;
  const internal::JsonField fields[] = {
      {"boot_id", [&](internal::StrictJsonReader& r) -> internal::JsonResult<> {
         auto value = r.read_string();
         if (!value) return std::unexpected(value.error());
         record.boot_id = std::move(*value);
         return {};
       }}};
  // The position and wording of the reader's error are dropped here; callers learn only that the
  // text is not a valid record.
  if (!reader.read_record("PendingInstall", fields) || !reader.finish()) return std::nullopt;
  return record;
}

Result<std::optional<PendingInstall>> read_pending_install(const std::filesystem::path& path) {
  // One byte more than the limit is requested so that a longer file shows itself by its size:
  // 1,048,577 bytes read means too long.
  auto bytes = internal::read_file_prefix(path, kMaxPendingFileBytes + 1);
  if (!bytes) {
    // Success with an empty optional, kept distinct from a file that exists but cannot be read.
    if (bytes.error() == ENOENT) return std::optional<PendingInstall>();
    return fail(std::string(kCannotReadStateRetry));
  }
  if (bytes->size() > kMaxPendingFileBytes) return fail(std::string(kCannotReadStateInvalid));
  auto record = parse_pending_install(*bytes);
  if (!record) return fail(std::string(kCannotReadStateInvalid));
  return record;
}

Result<> save_pending_install(const std::filesystem::path& path, std::string boot_id) {
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has no parent folder and is refused before anything is created.
  if (folder.empty()) return fail(std::string(kCannotSaveState));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(std::string(kCannotSaveState));
  if (!internal::replace_file(path, pending_install_text(boot_id))) {
    return fail(std::string(kCannotSaveState));
  }
  return {};
}

Result<> clear_pending_install(const std::filesystem::path& path) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so clearing twice succeeds.
  std::filesystem::remove(path, ec);
  if (ec) return fail(std::string(kCannotUpdateState));
  return {};
}

Result<DriverSetupPhase> pending_install_phase(const DriverHost& app) {
  auto path = pending_install_path(app);
  if (!path) return std::unexpected(path.error());
  auto pending = read_pending_install(*path);
  if (!pending) return std::unexpected(pending.error());
  // Decided before the boot identity is needed, so a host without one still gets an answer when
  // nothing is pending.
  if (!pending->has_value()) return DriverSetupPhase::kNone;
  if (!app.boot) return fail(std::string(kCannotCheckRestart));
  auto running = read_restart_status(*app.boot);
  if (!running) return std::unexpected(running.error());
  // Equal identifiers mean the system has not restarted since the record was saved; a different
  // one means it has, and the install is due for a check.
  return (*pending)->boot_id == *running ? DriverSetupPhase::kRestartRequired
                                         : DriverSetupPhase::kNeedsCheck;
}

}  // namespace nyra::driver_installer
