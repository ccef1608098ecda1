// The identifier of the running boot of the computer.
//
// Windows reports a GUID for every boot (NtQuerySystemInformation,
// SystemBootEnvironmentInformation); Linux keeps one in /proc/sys/kernel/random/boot_id. It changes
// exactly when the computer restarts, which is how a pending driver setup learns that the restart
// has happened.
#pragma once

#include <array>
#include <cstdint>

#include "base/core/error.h"

namespace nyra::system {

// A GUID in its Windows layout: a 32-bit part, two 16-bit parts and an 8-byte tail.
struct BootGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  bool operator==(const BootGuid&) const = default;
};

class BootIdentity {
 public:
  virtual ~BootIdentity() = default;
  // The running boot's GUID as the system reports it; an all-zero GUID is passed on unchanged for
  // the caller to judge. Fails when the system cannot be asked. Thread: any.
  virtual Result<BootGuid> boot_guid() const = 0;
};

}  // namespace nyra::system
