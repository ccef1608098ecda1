// The boot identifier on Windows: the boot GUID of NtQuerySystemInformation with the class
// SystemBootEnvironmentInformation (90), asked on every call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/system/boot_id.h"

namespace nyra::system {

// What the query filled in: a 32-byte buffer (the GUID, the firmware type, the boot flags), the
// returned length and the status.
struct BootEnvironmentAnswer {
  std::int32_t status = 0;
  std::span<const std::uint8_t, 32> buffer;
  std::uint32_t returned_length = 0;
};

// The GUID of the first 16 bytes when the status is a success and at least 16 bytes came back;
// the GUID itself is not judged (an all-zero one is the caller's to refuse).
Result<BootGuid> boot_guid_from_answer(const BootEnvironmentAnswer& answer);

std::unique_ptr<BootIdentity> make_windows_boot_identity();

}  // namespace nyra::system
