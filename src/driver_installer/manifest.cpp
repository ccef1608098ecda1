/*
 * Turns manifest text into a Package by giving the strict JSON reader a table of fields, each of
 * which writes into the structure being filled. Entries of the file list are read through a nested
 * table of the same kind. Reader errors come back as text, and the pinned route turns such an
 * error into a fault.
 */
#include "src/driver_installer/manifest.h"

#include "base/core/fault.h"
#include "src/driver_installer/internal/pinned_manifest.h"
#include "src/driver_installer/internal/strict_json.h"

namespace nyra::driver_installer {

namespace {
using internal::JsonField;
using internal::JsonResult;
using internal::StrictJsonReader;

// The returned field holds a reference to out, so out must outlive every read made through it.
JsonField string_field(std::string_view name, std::string& out) {
  return {name, [&out](StrictJsonReader& r) -> JsonResult<> {
            auto value = r.read_string();
            if (!value) return std::unexpected(value.error());
            out = std::move(*value);
            return {};
          }};
}

JsonField size_field(std::uint64_t& out) {
  return {"size", [&out](StrictJsonReader& r) -> JsonResult<> {
            auto value = r.read_u64();
            if (!value) return std::unexpected(value.error());
            out = *value;
            return {};
          }};
}

JsonResult<> read_package_file(StrictJsonReader& reader, PackageFile& entry) {
  const JsonField fields[] = {string_field("file", entry.file), size_field(entry.size),
                              string_field("sha256", entry.sha256)};
  return reader.read_record("PackageFile", fields);
}
}  // namespace

std::string_view pinned_manifest_text() { return internal::kPinnedManifestText; }

std::expected<Package, std::string> parse_package_manifest(std::string_view text) {
  Package package;
  // This order is also the order of values in the array form, and it decides which absent field is
  // reported first.
  const JsonField fields[] = {
      string_field("file", package.file),
      size_field(package.size),
      string_field("sha256", package.sha256),
      string_field("installer", package.installer),
      {"files",
       [&package](StrictJsonReader& r) -> JsonResult<> {
         package.files.clear();
         return r.read_sequence([&package](StrictJsonReader& element) -> JsonResult<> {
           PackageFile entry;
           // An entry joins the list only once it has read completely; the first bad one ends the
           // sequence with its own error.
           if (auto ok = read_package_file(element, entry); !ok) return ok;
           package.files.push_back(std::move(entry));
           return {};
         });
       }},
  };
  StrictJsonReader reader(text);
  auto ok = reader.read_record("Package", fields);
  // Without this, a complete manifest followed by more text, such as a second {}, would be
  // accepted.
  if (ok) ok = reader.finish();
  if (!ok) return std::unexpected(ok.error().describe());
  return package;
}

Package parse_pinned_manifest() { return parse_manifest_or_fault(pinned_manifest_text()); }

Package parse_manifest_or_fault(std::string_view text) {
  auto package = parse_package_manifest(text);
  if (!package) raise_fault("pinned VB-CABLE manifest: " + package.error());
  return std::move(*package);
}

}  // namespace nyra::driver_installer
