// A small JSON reader that reads records field by field, for the files the driver installer trusts
// least: the package manifest and the pending-install file.
//
// It refuses what a tree-building parser lets through silently (a key given twice keeps only its
// last value there), reports the first missing field in declaration order, accepts a record written
// as an array of its field values, and says where it stopped (line and column, both from 1).
// Nesting deeper than 128 levels is refused, so no input can exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace nyra::driver_installer::internal {

struct JsonError {
  std::string message;  // e.g. "missing field `installer`"
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C".
  std::string describe() const;
};

template <typename T = void>
using JsonResult = std::expected<T, JsonError>;

class StrictJsonReader;

// One field of a record: its key and how its value is read.
struct JsonField {
  std::string_view name;
  std::function<JsonResult<>(StrictJsonReader&)> read;
};

class StrictJsonReader {
 public:
  explicit StrictJsonReader(std::string_view text) : text_(text) {}

  // A record named `name` (as in "struct Package"): an object whose keys match `fields` exactly
  // (others are skipped with their values; a field twice is refused; the first absent field in
  // `fields` order is refused when the object closes), or an array of all field values in order.
  JsonResult<> read_record(std::string_view name, std::span<const JsonField> fields);
  JsonResult<std::string> read_string();
  // A non-negative integer within 64 bits; fractions, exponents and negative numbers are refused.
  JsonResult<std::uint64_t> read_u64();
  // An array; `element` reads one element each time it is called.
  JsonResult<> read_sequence(const std::function<JsonResult<>(StrictJsonReader&)>& element);
  // After the top-level value only whitespace may remain ("trailing characters").
  JsonResult<> finish();

 private:
  struct Number;
  std::unexpected<JsonError> error(std::string message) const;
  bool at_end();  // skips whitespace first
  char peek() const { return text_[pos_]; }
  JsonResult<std::string> parse_string();
  JsonResult<Number> parse_number();
  JsonResult<> expect_literal(std::string_view word);
  JsonResult<> skip_value(int depth);
  // The members of an object whose "{" is next; `member` reads each value after its key.
  JsonResult<> read_object(const std::function<JsonResult<>(const std::string& key)>& member);
  // "invalid type: <what is there>, expected <expected>", consuming a scalar to describe it.
  std::unexpected<JsonError> wrong_type(std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace nyra::driver_installer::internal
