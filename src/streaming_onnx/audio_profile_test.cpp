/*
 * Checks audio_profile_parse against a metadata map known to be good, changed in one or two keys
 * per case. A table pairs each change with the exact error message or with acceptance. The other
 * tests look at the parsed result: the order and zero tail of the initial state, the rounding to
 * f32, and the same values under a locale with a decimal comma.
 */
#include "src/streaming_onnx/internal/audio_profile.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <map>
#include <string>

namespace nyra {
namespace {

// Every case starts from this map, so it must stay valid itself or the cases would fail for the
// wrong reason. The norm sizes 2 and 3 match the lengths of the two lists, and their sum of 5 is
// below the state size of 8, which leaves three zeros at the end.
const std::map<std::string, std::string> kGoodProfile = {
    {"model_type", "dpdfnet"},
    {"sample_rate", "48000"},
    {"window_length", "960"},
    {"hop_length", "480"},
    {"freq_bins", "481"},
    {"window_type", "vorbis"},
    {"state_size", "8"},
    {"erb_norm_state_size", "2"},
    {"spec_norm_state_size", "3"},
    {"erb_norm_init", "0.5,-0.25"},
    {"spec_norm_init", "1e-3,2,3.5"},
};

// Recognised by its content, so no case can use this text as a real value. The escape stops at the
// r, which is not a hex digit; a word starting with a to f would be drawn into it.
constexpr const char* kRemove = "\x01remove";

struct Case {
  const char* name;
  std::map<std::string, std::string> changes;  // kRemove drops the key
  const char* error;                           // nullptr: the profile is accepted
};

// Works on a copy, so cases do not affect each other. A key that is not in the good profile would
// simply be added. The lookup captures that local copy by reference and is valid only during the
// call.
Result<AudioProfile> parse_with(const std::map<std::string, std::string>& changes) {
  auto metadata = kGoodProfile;
  for (const auto& [key, value] : changes) {
    if (value == kRemove) {
      metadata.erase(key);
    } else {
      metadata[key] = value;
    }
  }
  return audio_profile_parse([&](const char* key) -> std::optional<std::string> {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    return it->second;
  });
}

// The messages depend on the order of the checks. 2^64 - 1 still fits the integer type, so it
// fails as unsupported, while 2^64 fails as invalid. An erb size of 2^64 - 1 plus 3 would wrap to
// 2 and seem to fit. 1e39 parses to an infinity and is refused later, as inconsistent. An empty
// list still holds one empty item, so it is invalid even for size 0. In the last case both lists
// are wrong, and the unreadable one is reported because reading comes before counting.
const Case kCases[] = {
    // Text keys and framing.
    {"good", {}, nullptr},
    {"no model_type", {{"model_type", kRemove}}, "Unsupported full-band audio profile"},
    {"model_type in capitals", {{"model_type", "DPDFNet"}}, "Unsupported full-band audio profile"},
    {"window_type hann", {{"window_type", "hann"}}, "Unsupported full-band audio profile"},
    {"no window_type", {{"window_type", kRemove}}, "Unsupported full-band audio profile"},
    {"sample_rate 44100", {{"sample_rate", "44100"}}, "Unsupported full-band audio profile"},
    {"freq_bins 480", {{"freq_bins", "480"}}, "Unsupported full-band audio profile"},
    {"window_length 1920", {{"window_length", "1920"}}, "Unsupported full-band audio profile"},
    // Integers: an optional plus sign and digits, nothing else, at most 2^64 - 1.
    {"sample_rate +48000", {{"sample_rate", "+48000"}}, nullptr},
    {"sample_rate 048000", {{"sample_rate", "048000"}}, nullptr},
    {"sample_rate 48000.0", {{"sample_rate", "48000.0"}}, "Invalid audio profile: sample_rate"},
    {"sample_rate -48000", {{"sample_rate", "-48000"}}, "Invalid audio profile: sample_rate"},
    {"sample_rate space before", {{"sample_rate", " 48000"}}, "Invalid audio profile: sample_rate"},
    {"sample_rate space after", {{"sample_rate", "48000 "}}, "Invalid audio profile: sample_rate"},
    {"sample_rate ++48000", {{"sample_rate", "++48000"}}, "Invalid audio profile: sample_rate"},
    {"sample_rate plus alone", {{"sample_rate", "+"}}, "Invalid audio profile: sample_rate"},
    {"sample_rate 2^64 - 1",
     {{"sample_rate", "18446744073709551615"}},
     "Unsupported full-band audio profile"},
    {"sample_rate 2^64",
     {{"sample_rate", "18446744073709551616"}},
     "Invalid audio profile: sample_rate"},
    {"no hop_length", {{"hop_length", kRemove}}, "Missing audio profile: hop_length"},
    {"empty hop_length", {{"hop_length", ""}}, "Invalid audio profile: hop_length"},
    {"hop_length not UTF-8", {{"hop_length", "48\xc0\x80"}}, "Missing audio profile: hop_length"},
    {"no state_size", {{"state_size", kRemove}}, "Missing audio profile: state_size"},
    // State sizes.
    {"state_size 0", {{"state_size", "0"}}, "Invalid audio state size"},
    {"state_size 1,000,001", {{"state_size", "1000001"}}, "Invalid audio state size"},
    {"state_size 1,000,000", {{"state_size", "1000000"}}, nullptr},
    {"state_size below the norm sizes", {{"state_size", "4"}}, "Invalid audio state size"},
    {"norm sizes overflow",
     {{"erb_norm_state_size", "18446744073709551615"}},
     "Invalid audio state size"},
    // Float lists.
    {"no erb_norm_init", {{"erb_norm_init", kRemove}}, "Missing audio state: erb_norm_init"},
    {"no spec_norm_init", {{"spec_norm_init", kRemove}}, "Missing audio state: spec_norm_init"},
    {"erb one value too many",
     {{"erb_norm_init", "0.5,-0.25,1"}},
     "Inconsistent audio normalization state"},
    {"spec one value too few",
     {{"spec_norm_init", "1e-3,2"}},
     "Inconsistent audio normalization state"},
    {"erb infinity", {{"erb_norm_init", "0.5,inf"}}, "Inconsistent audio normalization state"},
    {"erb -Infinity",
     {{"erb_norm_init", "0.5,-Infinity"}},
     "Inconsistent audio normalization state"},
    {"erb NaN", {{"erb_norm_init", "NaN,1"}}, "Inconsistent audio normalization state"},
    {"erb overflows f32",
     {{"erb_norm_init", "0.5,1e39"}},
     "Inconsistent audio normalization state"},
    {"erb space after comma", {{"erb_norm_init", "0.5, -0.25"}}, "Invalid audio state"},
    {"erb trailing comma", {{"erb_norm_init", "0.5,-0.25,"}}, "Invalid audio state"},
    {"erb empty", {{"erb_norm_init", ""}}, "Invalid audio state"},
    {"erb hexadecimal", {{"erb_norm_init", "0x1p3,1"}}, "Invalid audio state"},
    {"erb bare exponent", {{"erb_norm_init", "1e,1"}}, "Invalid audio state"},
    {"erb signs and dots", {{"erb_norm_init", "+.5,-1."}}, nullptr},
    {"zero erb size, empty list",
     {{"erb_norm_state_size", "0"}, {"erb_norm_init", ""}},
     "Invalid audio state"},
    {"zero erb size, one value",
     {{"erb_norm_state_size", "0"}, {"erb_norm_init", "1"}},
     "Inconsistent audio normalization state"},
    {"bad list before a bad count",
     {{"erb_norm_init", "a"}, {"spec_norm_init", "1"}},
     "Invalid audio state"},
};

TEST(AudioProfileParse, AcceptsOrNamesTheFault) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto profile = parse_with(c.changes);
    if (c.error == nullptr) {
      EXPECT_TRUE(profile) << profile.error().message;
    } else {
      // Must be fatal, since error() may not be called on a result that holds a value. The first
      // bad profile accepted therefore ends the whole table, and the trace names its case.
      ASSERT_FALSE(profile);
      EXPECT_EQ(profile.error().message, c.error);
    }
  }
}

TEST(AudioProfileParse, InitialStateIsErbThenSpecThenZeros) {
  auto profile = parse_with({});
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->initial_state,
            (std::vector<float>{0.5f, -0.25f, 1e-3f, 2.0f, 3.5f, 0.0f, 0.0f, 0.0f}));
  // A state exactly as large as the two lists has no zero tail.
  auto exact = parse_with({{"state_size", "5"}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->initial_state, (std::vector<float>{0.5f, -0.25f, 1e-3f, 2.0f, 3.5f}));
  // Correctly rounded, as f32.
  auto rounded = parse_with({{"erb_norm_init", "0.1,16777217"}});
  ASSERT_TRUE(rounded);
  EXPECT_EQ(rounded->initial_state[0], 0.1f);
  // 16777217 is 2^24 + 1, which f32 cannot represent. It lies halfway between two neighbours and
  // rounds to the even one, 16777216.
  EXPECT_EQ(rounded->initial_state[1], 16777216.0f);
  // The largest size accepted, written with the optional plus sign.
  auto big = parse_with({{"state_size", "+1000000"}});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->initial_state.size(), 1'000'000u);
}

// The desktop shell sets the user's locale; under a decimal comma the C library read "0.5" as 0.
TEST(AudioProfileParse, ReadsTheSameUnderADecimalCommaLocale) {
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "the de_DE.UTF-8 locale is missing: run scripts/setup";
  }
  // Sets the C++ global locale as well, so both number-reading paths of the standard library would
  // expect a decimal comma during the parse.
  std::locale::global(std::locale("de_DE.UTF-8"));
  auto profile = parse_with({});
  // Both locales are restored before any assertion, so a failure cannot leave the process in the
  // German locale. Setting the C++ global locale to classic also resets the C locale, so the saved
  // C locale has to be put back after it.
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, before.c_str());
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_EQ(profile->initial_state,
            (std::vector<float>{0.5f, -0.25f, 1e-3f, 2.0f, 3.5f, 0.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace nyra
