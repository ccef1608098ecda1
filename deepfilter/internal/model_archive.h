// The DeepFilterNet model archive (gzip-compressed tar with three ONNX models and config.ini) and
// the configuration document inside it.
//
// Thread: any; the reader shares nothing between calls. Real-time safe: no (load time only).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "deepfilter/internal/df_error.h"

namespace nyra::deepfilter {

// A parsed INI document: sections and keys looked up by their exact names.
class DfConfig {
 public:
  // Parses INI text; fails with a description of the first malformed line.
  static DfResult<DfConfig> parse(std::string_view text);

  bool has_section(std::string_view section) const;
  // The value text without surrounding blanks, or nullptr when the section or key is absent.
  const std::string* find(std::string_view section, std::string_view key) const;
  bool empty() const { return sections_.empty(); }

  void set(const std::string& section, const std::string& key, std::string value);

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections_;
};

// Value formats of the configuration. `key` only names the value in the error.
// Unsigned: decimal digits with an optional leading "+", at most the largest 64-bit value.
DfResult<std::uint64_t> df_parse_u64(std::string_view key, std::string_view text);
// A decimal floating-point number.
DfResult<float> df_parse_f32(std::string_view key, std::string_view text);

struct DfModelArchive {
  DfConfig config;                    // empty when the archive holds no config.ini
  std::vector<std::uint8_t> enc;      // enc.onnx; empty when absent
  std::vector<std::uint8_t> erb_dec;  // erb_dec.onnx
  std::vector<std::uint8_t> df_dec;   // df_dec.onnx
};

// Reads a gzip-compressed tar archive held in memory, once from start to end. Members match by
// their last path component ("/" and "\" both separate); other members are skipped; a later
// config.ini replaces an earlier one.
DfResult<DfModelArchive> df_model_archive_read(std::span<const std::uint8_t> data);

// The archive built into the program.
std::span<const std::uint8_t> df_builtin_archive();

}  // namespace nyra::deepfilter
