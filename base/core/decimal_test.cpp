/*
 * Runs both parsers over tables of texts, rejected forms beside accepted ones, then repeats a few
 * cases under a German locale. The locale is process-wide state, so that last test puts it back
 * before it ends.
 */
#include "base/core/decimal.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <string>

namespace nyra {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Decimal, UnsignedIntegers) {
  struct Case {
    std::string_view text;
    std::expected<std::uint64_t, DecimalError> want;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; the row after it is one more
  // and must overflow.
  for (const Case& c : {
           Case{"48000", 48000u},
           Case{"+48000", 48000u},
           Case{"0007", 7u},
           Case{"18446744073709551615", 18446744073709551615u},
           Case{"18446744073709551616", std::unexpected(DecimalError::kTooLarge)},
           Case{"", std::unexpected(DecimalError::kEmpty)},
           Case{"+", std::unexpected(DecimalError::kEmpty)},
           Case{"-1", std::unexpected(DecimalError::kInvalidDigit)},
           Case{" 1", std::unexpected(DecimalError::kInvalidDigit)},
           Case{"1 ", std::unexpected(DecimalError::kInvalidDigit)},
           Case{"48000.0", std::unexpected(DecimalError::kInvalidDigit)},
           Case{"++1", std::unexpected(DecimalError::kInvalidDigit)},
       }) {
    EXPECT_EQ(parse_decimal_u64(c.text), c.want) << c.text;
  }
}

TEST(Decimal, FloatsInTheDecimalGrammar) {
  struct Case {
    std::string_view text;
    std::optional<float> want;
  };
  for (const Case& c : {
           Case{"0.5", 0.5f},          Case{"-0.5", -0.5f},
           Case{"+0.5", 0.5f},         Case{".5", 0.5f},
           Case{"5.", 5.0f},           Case{"1e3", 1000.0f},
           Case{"1E-3", 0.001f},       Case{"0.1", 0.1f},  // correctly rounded
           Case{"INF", kInf},          Case{"-Infinity", -kInf},
           Case{"1e39", kInf},  // beyond the float range, as strtof reads it
           Case{"-1e400", -kInf},      Case{"1e-50", 0.0f},
           Case{"1e-40", 1e-40f},  // a subnormal
           Case{"", std::nullopt},     Case{"0,5", std::nullopt},
           Case{" 1", std::nullopt},   Case{"1 ", std::nullopt},
           Case{"0x10", std::nullopt}, Case{"1e", std::nullopt},
           Case{".", std::nullopt},    Case{"nan(1)", std::nullopt},
           Case{"--1", std::nullopt},
       }) {
    EXPECT_EQ(parse_decimal_f32(c.text), c.want) << c.text;
  }
  // Stands outside the table because a NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(*parse_decimal_f32("nan")));
}

// The desktop shell sets the user's locale; in German the C library reads "0.5" as 0.
TEST(Decimal, TheLocaleDoesNotMatter) {
  // Copied into a string because later setlocale calls may overwrite the text the returned pointer
  // refers to.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // A failed setlocale changes nothing, so the skip has nothing to restore.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "the de_DE.UTF-8 locale is missing: run scripts/setup";
  }
  std::locale::global(std::locale("de_DE.UTF-8"));
  EXPECT_EQ(parse_decimal_f32("0.5"), 0.5f);
  EXPECT_EQ(parse_decimal_f32("-1.25e-2"), -0.0125f);
  // The comma stays rejected even where it is the locale's own decimal sign.
  EXPECT_EQ(parse_decimal_f32("0,5"), std::nullopt);
  EXPECT_EQ(parse_decimal_u64("48000"), 48000u);
  // Setting a named C++ global locale also sets the C one, here to "C". The saved C locale must
  // therefore be restored after this line, or it would be overwritten.
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, before.c_str());
}

}  // namespace
}  // namespace nyra
