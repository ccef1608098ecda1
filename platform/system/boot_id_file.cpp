/*
 * Reads a boot GUID from a text file. Each call of boot_guid opens the file anew, drops one
 * trailing newline and hands the rest to parse_guid_text, which accepts just the 36-character
 * dashed form, with hex digits in either case. Nothing is cached between calls.
 */
#include "platform/system/boot_id_file.h"

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nyra::system {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class FileBootIdentity final : public BootIdentity {
 public:
  explicit FileBootIdentity(std::filesystem::path file) : file_(std::move(file)) {}

  Result<BootGuid> boot_guid() const override {
    // The kernel's text is 37 bytes; a longer file is not a boot id.
    std::ifstream in(file_, std::ios::binary);
    if (!in) return fail("The boot identifier cannot be read.");
    char buffer[64];
    in.read(buffer, sizeof buffer);
    // A file shorter than the buffer sets the stream's eof and fail bits, so only bad() tells of a
    // real read error.
    if (in.bad()) return fail("The boot identifier cannot be read.");
    const auto length = static_cast<std::size_t>(in.gcount());
    if (length > sizeof buffer - 1) return fail("The boot identifier cannot be read.");
    std::string_view text(buffer, length);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    auto guid = parse_guid_text(text);
    if (!guid) return fail("The boot identifier has an unexpected form.");
    return *guid;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::optional<BootGuid> parse_guid_text(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Four dashes leave 36 - 4 = 32 digits, which fill the 16 bytes exactly.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int high = hex_value(text[i]);
    const int low = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    bytes[at++] = static_cast<std::uint8_t>(high * 16 + low);
    // Steps over the low digit; the loop's own increment passes the high one.
    ++i;
  }
  // The text lists the parts most significant byte first.
  BootGuid guid;
  // For example, a text starting "12345678" gives data1 = 0x12345678 whatever the machine's byte
  // order.
  guid.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
               (std::uint32_t{bytes[2]} << 8) | bytes[3];
  guid.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  // The tail is a plain byte sequence and keeps the order of the text.
  for (std::size_t i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  return guid;
}

std::unique_ptr<BootIdentity> make_file_boot_identity(std::filesystem::path file) {
  return std::make_unique<FileBootIdentity>(std::move(file));
}

}  // namespace nyra::system
