/*
 * Asks the system for the boot GUID and decodes the answer. WindowsBootIdentity only makes the
 * query and hands the status, buffer and length on; boot_guid_from_answer does the checking and
 * decoding, so it can be run on made-up answers without a system call.
 */
#include "platform/system/windows/windows_boot_id.h"

// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on

#include <array>

namespace nyra::system {
namespace {

// Not named in the toolchain's enumeration of information classes.
constexpr ULONG kSystemBootEnvironmentInformation = 90;

std::uint32_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  // Starts at the last byte, so the first one ends up lowest: CD AB 23 01 gives 0x0123ABCD.
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

class WindowsBootIdentity final : public BootIdentity {
 public:
  Result<BootGuid> boot_guid() const override {
    std::array<std::uint8_t, 32> buffer{};
    ULONG returned = 0;
    const NTSTATUS status = ::NtQuerySystemInformation(
        static_cast<SYSTEM_INFORMATION_CLASS>(kSystemBootEnvironmentInformation), buffer.data(),
        static_cast<ULONG>(buffer.size()), &returned);
    // The answer only views the local buffer, so it must be used up before this method returns.
    return boot_guid_from_answer({static_cast<std::int32_t>(status), buffer, returned});
  }
};

}  // namespace

Result<BootGuid> boot_guid_from_answer(const BootEnvironmentAnswer& answer) {
  // Failing NTSTATUS values are negative as signed numbers, such as 0xC0000003. A length of 15 is
  // refused, 16 is enough.
  if (answer.status < 0 || answer.returned_length < 16) {
    return fail("The boot identifier cannot be read.");
  }
  const auto bytes = answer.buffer;
  BootGuid guid;
  guid.data1 = little_endian(bytes.subspan(0, 4));
  guid.data2 = static_cast<std::uint16_t>(little_endian(bytes.subspan(4, 2)));
  guid.data3 = static_cast<std::uint16_t>(little_endian(bytes.subspan(6, 2)));
  // The last eight bytes are a plain sequence, not a number, so their order stays as it is.
  for (std::size_t i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  return guid;
}

std::unique_ptr<BootIdentity> make_windows_boot_identity() {
  return std::make_unique<WindowsBootIdentity>();
}

}  // namespace nyra::system
