// A boot identifier kept as text in a file: Linux's kernel file, and the simulated computer's.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/system/boot_id.h"

namespace nyra::system {

// Reads `file` on every call: 36 characters in 8-4-4-4-12 hexadecimal groups (either case),
// optionally followed by a line end. Any other content fails.
std::unique_ptr<BootIdentity> make_file_boot_identity(std::filesystem::path file);

// The GUID written as 8-4-4-4-12 hexadecimal groups, or nothing when `text` has another form.
std::optional<BootGuid> parse_guid_text(std::string_view text);

}  // namespace nyra::system
