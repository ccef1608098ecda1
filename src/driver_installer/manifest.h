// The pinned manifest of the VB-CABLE driver pack: the archive's name, size and digest, the
// installer's name, and the name, size and digest of every file that is verified and staged. Its
// JSON text is compiled into the program at build time from the package folder; it is parsed anew
// on every use and never read from disk.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nyra::driver_installer {

struct PackageFile {
  std::string file;  // a bare name in the package folder
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits

  bool operator==(const PackageFile&) const = default;
};

struct Package {
  std::string file;  // the archive
  std::uint64_t size = 0;
  std::string sha256;
  std::string installer;
  std::vector<PackageFile> files;

  bool operator==(const Package&) const = default;
};

// The compiled-in text.
std::string_view pinned_manifest_text();

// Reads a manifest text: records as objects (keys exact, in any order, unknown keys such as `url`
// skipped, a field twice refused, the first missing field reported) or as arrays of their field
// values; `size` a non-negative integer; only whitespace after the top-level value. The error is
// the reader's, with its line and column, e.g. "missing field `installer` at line 40 column 1".
std::expected<Package, std::string> parse_package_manifest(std::string_view text);

// The pinned manifest. A text that does not read is a build fault: the calling thread ends with
// "pinned VB-CABLE manifest: <reader's error>".
Package parse_pinned_manifest();
// The same for any text (the pinned one is always read through this).
Package parse_manifest_or_fault(std::string_view text);

}  // namespace nyra::driver_installer
