/*
 * Turns text into numbers through std::from_chars, which ignores the locale, and adds checks that
 * fix the accepted grammar. The integer parser tests the characters itself before it converts. The
 * float parser first lets decimal_shape walk the text, then converts, and falls back on what the
 * walk found when the value fits neither a float nor a double.
 */
#include "base/core/decimal.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace nyra {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t n = 0;
  while (from + n < text.size() && is_digit(text[from + n])) ++n;
  return n;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z by hand, so the current locale has no say; `lower` must already be in
    // lower case.
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

struct Shape {
  bool valid = false;
  bool exponent_negative = false;
  bool has_exponent = false;
  bool nonzero_whole = false;  // a digit other than 0 before the point
};

Shape decimal_shape(std::string_view item) {
  Shape shape;
  std::size_t i = 0;
  if (i < item.size() && (item[i] == '+' || item[i] == '-')) ++i;
  const std::string_view rest = item.substr(i);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
      equals_ignoring_case(rest, "nan")) {
    shape.valid = true;
    return shape;
  }
  const std::size_t whole = count_digits(item, i);
  for (std::size_t k = i; k < i + whole; ++k) shape.nonzero_whole |= item[k] != '0';
  i += whole;
  std::size_t fraction = 0;
  if (i < item.size() && item[i] == '.') {
    ++i;
    fraction = count_digits(item, i);
    i += fraction;
  }
  // One side of the point may be empty, not both: "5." and ".5" go on, "." stops here with `valid`
  // still false.
  if (whole == 0 && fraction == 0) return shape;
  if (i < item.size() && (item[i] == 'e' || item[i] == 'E')) {
    ++i;
    shape.has_exponent = true;
    if (i < item.size() && (item[i] == '+' || item[i] == '-')) {
      shape.exponent_negative = item[i] == '-';
      ++i;
    }
    const std::size_t exponent = count_digits(item, i);
    if (exponent == 0) return shape;
    i += exponent;
  }
  // Whatever the walk did not consume makes the text invalid: "0x10" stops after the 0 with i = 1
  // of 4.
  shape.valid = i == item.size();
  return shape;
}

}  // namespace

std::expected<std::uint64_t, DecimalError> parse_decimal_u64(std::string_view text) {
  // Only one plus is dropped: "+" becomes empty and gives kEmpty, "++1" becomes "+1" and fails the
  // digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(DecimalError::kEmpty);
  // Checked before converting, so a bad character wins over overflow: thirty digits followed by an
  // x give kInvalidDigit, not kTooLarge.
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(DecimalError::kInvalidDigit);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(DecimalError::kTooLarge);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(DecimalError::kInvalidDigit);
  }
  return value;
}

std::optional<float> parse_decimal_f32(std::string_view text) {
  const Shape shape = decimal_shape(text);
  if (!shape.valid) return std::nullopt;
  // A valid shape holds at least one digit or a word, so front() has a character to read. The
  // minus stays in the text, as from_chars accepts it.
  const bool negative = text.front() == '-';
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
  const char* first = text.data();
  const char* last = text.data() + text.size();
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && end == last) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Beyond the float range: through double where it fits, else by the shape of the text.
  double wide = 0.0;
  // 1e39 fits a double and narrows to infinity; 1e-50 narrows to zero.
  const auto [wide_end, wide_ec] = std::from_chars(first, last, wide);
  if (wide_ec == std::errc() && wide_end == last) return static_cast<float>(wide);
  const bool huge = shape.has_exponent ? !shape.exponent_negative : shape.nonzero_whole;
  const float magnitude = huge ? std::numeric_limits<float>::infinity() : 0.0f;
  return negative ? -magnitude : magnitude;
}

}  // namespace nyra
