// Reading decimal numbers from text the same way under every locale (the desktop shell sets the
// user's, where "0.5" may not be a number to the C library): one parser for every number the
// program reads from model metadata and configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace nyra {

enum class DecimalError { kEmpty, kInvalidDigit, kTooLarge };

// An optional '+' followed by one or more decimal digits, at most 2^64 - 1; nothing else (no
// sign '-', no spaces). Thread: any; real-time safe: yes.
std::expected<std::uint64_t, DecimalError> parse_decimal_u64(std::string_view text);

// A 32-bit float in the decimal grammar: [sign] (digits [. digits] | . digits) [(e|E) [sign]
// digits], or inf, infinity, nan in any case; nothing else (no spaces, no hexadecimal). Correctly
// rounded; a magnitude beyond the float range gives infinity, one below it zero. None when the
// text is not such a number. Thread: any; real-time safe: yes.
std::optional<float> parse_decimal_f32(std::string_view text);

}  // namespace nyra
