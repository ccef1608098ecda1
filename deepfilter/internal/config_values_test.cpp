/*
 * Checks how the text values of a configuration become the engine's numbers, and which bad input
 * yields an error result and which a fault. The parser tests feed single strings to the two number
 * parsers. The reading tests build a configuration from one table of keys, then replace, move or
 * drop a key and run df_config_read on the result. The last two tests cover the derived factors:
 * the normalisation factor, called directly and through a configuration, and the attenuation
 * factor.
 */
#include "deepfilter/internal/config_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/core/fault.h"

namespace nyra::deepfilter {
namespace {

// The two long numbers sit on either side of the 64-bit limit: 2^64 − 1 is the largest value that
// parses, and 2^64 must fail rather than wrap to 0. A plus sign is accepted, a minus sign is
// refused even before 0.
TEST(ConfigValues, UnsignedFormat) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"48000", true, 48000},
      {"+480", true, 480},
      {"0", true, 0},
      {"18446744073709551615", true, std::numeric_limits<std::uint64_t>::max()},
      // Anything else is an error, never a partial number.
      {"48000.0", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {" 1", false, 0},
      {"1 2", false, 0},
      {"++1", false, 0},
      {"0x10", false, 0},
      {"18446744073709551616", false, 0},
  };
  for (const Case& c : cases) {
    auto value = df_parse_u64("sr", c.text);
    // This must stop the test on a mismatch, because reading *value from a result that holds an
    // error is undefined.
    ASSERT_EQ(value.has_value(), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(*value, c.value) << c.text;
    }
  }
  // full_text() joins the message and its causes with ": ", so this covers both parts. The tests
  // of df_config_read below compare the message alone, which ends at "for sr".
  EXPECT_EQ(df_parse_u64("sr", "48000.0").error().full_text(),
            "Invalid value \"48000.0\" for sr: invalid digit found in string");
}

// The comparisons are exact, so "0.001" and "1e-3" have to give the same float as the literal.
TEST(ConfigValues, FloatFormat) {
  EXPECT_EQ(df_parse_f32("norm_tau", "1").value(), 1.0f);
  EXPECT_EQ(df_parse_f32("norm_tau", "0.5").value(), 0.5f);
  EXPECT_EQ(df_parse_f32("norm_tau", "0.001").value(), 0.001f);
  EXPECT_EQ(df_parse_f32("norm_tau", "+2.5").value(), 2.5f);
  EXPECT_EQ(df_parse_f32("norm_tau", "1e-3").value(), 0.001f);
  // The whole text must be a number: a leading blank, a trailing unit and a decimal comma each
  // make it fail.
  for (const char* bad : {"", "abc", "1.0s", " 1", "1,5"}) {
    EXPECT_FALSE(df_parse_f32("norm_tau", bad)) << '"' << bad << '"';
  }
}

struct Entry {
  const char* section;
  const char* key;
  const char* value;
};
// conv_lookahead stands in a different section from df_lookahead, and conv_ch has no field in
// DfConfigValues, so the read must cope with a key it does not return.
const Entry kBuiltIn[] = {
    {"df", "sr", "48000"},
    {"df", "fft_size", "960"},
    {"df", "hop_size", "480"},
    {"df", "nb_erb", "32"},
    {"df", "nb_df", "96"},
    {"df", "norm_tau", "1"},
    {"df", "min_nb_erb_freqs", "2"},
    {"df", "df_order", "5"},
    {"df", "df_lookahead", "2"},
    {"deepfilternet", "conv_lookahead", "2"},
    {"deepfilternet", "conv_ch", "64"},
    {"train", "model", "deepfilternet3"},
};

// The built-in configuration's keys, optionally without one key.
DfConfig built_in_like(std::string_view skip_section = {}, std::string_view skip_key = {}) {
  DfConfig c;
  for (const Entry& e : kBuiltIn) {
    // One side of each comparison is a string_view, so the characters are compared, not the
    // pointers. Section and key must both match, so skipping df/df_order keeps the other keys of
    // df.
    if (e.section == skip_section && e.key == skip_key) continue;
    c.set(e.section, e.key, e.value);
  }
  return c;
}

TEST(ConfigValues, ReadsTheBuiltInValues) {
  auto v = df_config_read(built_in_like());
  ASSERT_TRUE(v) << v.error().full_text();
  EXPECT_EQ(v->sr, 48000u);
  EXPECT_EQ(v->fft_size, 960u);
  EXPECT_EQ(v->hop_size, 480u);
  EXPECT_EQ(v->nb_erb, 32u);
  EXPECT_EQ(v->nb_df, 96u);
  EXPECT_EQ(v->min_nb_erb_freqs, 2u);
  EXPECT_EQ(v->df_order, 5u);
  EXPECT_EQ(v->conv_lookahead, 2u);
  EXPECT_EQ(v->df_lookahead, 2u);
  // Derived, not read: exp(−(480/48000)/1) = 0.99005, which is 0.990 at three decimals.
  EXPECT_EQ(v->alpha, 0.99f);
}

TEST(ConfigValues, FormatsAndModelTypes) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    // Compared with the error's message only, without its causes.
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"df", "sr", "48000.0", "Invalid value \"48000.0\" for sr"},
      {"df", "hop_size", "+480", nullptr},
      {"df", "nb_df", "-96", "Invalid value \"-96\" for nb_df"},
      {"train", "model", "deepfilternet3", nullptr},
      {"train", "model", "DeepFilterNet3", "Unsupported model type DeepFilterNet3"},
      {"train", "model", "deepfilternet", "Unsupported model type deepfilternet"},
      {"train", "model", "", "Unsupported model type "},
      {"train", "model", "deepfilternet2",
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
  };
  for (const Case& c : cases) {
    DfConfig config = built_in_like();
    config.set(c.section, c.key, c.value);
    auto v = df_config_read(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(v) << c.key << " = " << c.value;
    } else {
      ASSERT_FALSE(v) << c.key << " = " << c.value;
      EXPECT_EQ(v.error().message, c.error);
    }
  }
  // A malformed value is reported before a wrong model type.
  DfConfig both = built_in_like();
  // Two values are wrong at once, so the message shows which check comes first.
  both.set("df", "sr", "48000.0");
  both.set("train", "model", "deepfilternet2");
  EXPECT_EQ(df_config_read(both).error().message, "Invalid value \"48000.0\" for sr");
}

TEST(ConfigValues, FallbackSectionsAndMissingKeys) {
  // df_order now exists in the fallback section alone, so the 4 can come from nowhere else.
  DfConfig moved = built_in_like("df", "df_order");
  moved.set("deepfilternet", "df_order", "4");
  auto v = df_config_read(moved);
  ASSERT_TRUE(v) << v.error().full_text();
  EXPECT_EQ(v->df_order, 4u);

  DfConfig lookahead = built_in_like("df", "df_lookahead");
  lookahead.set("deepfilternet", "df_lookahead", "3");
  EXPECT_EQ(df_config_read(lookahead)->df_lookahead, 3u);

  // The first section wins over the fallback.
  DfConfig both = built_in_like();
  both.set("deepfilternet", "df_order", "9");
  EXPECT_EQ(df_config_read(both)->df_order, 5u);

  // Missing keys and sections are programming faults, not error results.
  EXPECT_THROW(df_config_read(built_in_like("df", "df_order")), Fault);
  // norm_tau is required here because the table has no norm_alpha, which would otherwise replace
  // it.
  EXPECT_THROW(df_config_read(built_in_like("df", "norm_tau")), Fault);
  EXPECT_THROW(df_config_read(built_in_like("deepfilternet", "conv_lookahead")), Fault);
  EXPECT_THROW(df_config_read(built_in_like("train", "model")), Fault);
  EXPECT_THROW(df_config_require_sections(DfConfig()), Fault);
  EXPECT_NO_THROW(df_config_require_sections(built_in_like()));
}

TEST(ConfigValues, NormAlpha) {
  EXPECT_EQ(df_norm_alpha(48000, 480, 1.0f), 0.99f);
  // A directly given factor is taken unchanged, without reading norm_tau.
  DfConfig config = built_in_like();
  config.set("df", "norm_alpha", "0.995");
  // This text cannot be parsed as a float, so the read succeeds only if norm_tau is left alone.
  config.set("df", "norm_tau", "not a number");
  auto v = df_config_read(config);
  ASSERT_TRUE(v) << v.error().full_text();
  EXPECT_EQ(v->alpha, 0.995f);
  // Fewest decimals, at least three, that stay below 1: exp(−0.001) = 0.9990005 → 0.999.
  EXPECT_EQ(df_norm_alpha(48000, 48, 1.0f), 0.999f);
  // exp(−0.0001) = 0.99990 needs four decimals.
  EXPECT_EQ(df_norm_alpha(48000, 48, 10.0f), 0.9999f);
  // A factor of exactly 1 ends the search.
  EXPECT_EQ(df_norm_alpha(48000, 0, 1.0f), 1.0f);
}

TEST(ConfigValues, AttenuationFactor) {
  EXPECT_FALSE(df_attenuation_factor(100.0f).has_value());
  EXPECT_FALSE(df_attenuation_factor(-250.0f).has_value());
  EXPECT_EQ(df_attenuation_factor(0.005f), 1.0f);
  EXPECT_EQ(df_attenuation_factor(-0.005f), 1.0f);
  EXPECT_EQ(df_attenuation_factor(0.0f), 1.0f);
  // Exactly 0.01 already limits: 10^(−0.0005), not 1.
  EXPECT_NEAR(*df_attenuation_factor(0.01f), 0.99885f, 1e-5f);
  EXPECT_LT(*df_attenuation_factor(0.01f), 1.0f);
  // 10^(−6/20) = 10^(−0.3) = 0.50119. The next check shows that the sign of the limit does not
  // matter.
  EXPECT_NEAR(*df_attenuation_factor(-6.0f), 0.5011872f, 1e-7f);
  EXPECT_EQ(*df_attenuation_factor(-6.0f), *df_attenuation_factor(6.0f));
  // Just under the cut-off of 100 there is still a factor, 10^(−4.995), however small.
  EXPECT_NEAR(*df_attenuation_factor(99.9f), 1.0116e-5f, 1e-8f);
}

}  // namespace
}  // namespace nyra::deepfilter
