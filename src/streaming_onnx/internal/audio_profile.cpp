/*
 * Turns a model's text metadata into an AudioProfile, or into an error that tells what is missing
 * or wrong. Values come only through the caller's lookup and pass a UTF-8 check before they are
 * compared or parsed. The fixed framing is checked first, then the sizes, then the two
 * normalization lists, and the first fault found decides the message. The state vector is
 * allocated only after every check has passed.
 */
#include "src/streaming_onnx/internal/audio_profile.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/core/decimal.h"

namespace nyra {
namespace {

constexpr const char* kUnsupportedProfile = "Unsupported full-band audio profile";
constexpr const char* kInvalidStateSize = "Invalid audio state size";
constexpr const char* kInconsistentNormState = "Inconsistent audio normalization state";
constexpr const char* kInvalidState = "Invalid audio state";
constexpr std::uint64_t kMaxStateSize = 1'000'000;

// The high bits of the lead byte give the sequence length, and each following byte must start with
// the bits 10 and adds six bits to the code point.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop below could read past
    // it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // kSmallest is indexed by sequence length. The bytes C0 80 decode to 0, below the 0x80 that
    // two bytes must at least encode, so they are refused as overlong.
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The value under `key`, with a value that is not UTF-8 counted as absent.
std::optional<std::string> read_text(const MetadataLookup& lookup, const char* key) {
  auto value = lookup(key);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// An optional '+' and one or more decimal digits, at most 2^64 - 1.
Result<std::uint64_t> read_profile_int(const MetadataLookup& lookup, const char* key) {
  auto value = read_text(lookup, key);
  if (!value) return fail(std::string("Missing audio profile: ") + key);
  auto number = parse_decimal_u64(*value);
  if (!number) return fail(std::string("Invalid audio profile: ") + key);
  return *number;
}

// Comma-separated f32 values; empty items are kept (and fail).
Result<std::vector<float>> read_profile_floats(const MetadataLookup& lookup, const char* key) {
  auto value = read_text(lookup, key);
  if (!value) return fail(std::string("Missing audio state: ") + key);
  std::vector<float> values;
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma, `comma` is npos and substr takes all that remains, so the last item needs
    // no special case.
    const auto item = parse_decimal_f32(rest.substr(0, comma));
    if (!item) return fail(kInvalidState);
    values.push_back(*item);
    if (comma == std::string_view::npos) break;
    // After a trailing comma `rest` is empty and the loop runs once more. That empty item fails to
    // parse, so "1," is an error and not a list of one.
    rest.remove_prefix(comma + 1);
  }
  return values;
}

}  // namespace

Result<AudioProfile> audio_profile_parse(const MetadataLookup& lookup) {
  // A missing value compares unequal to any text, so absence and a wrong value give the same
  // error.
  if (read_text(lookup, "model_type") != "dpdfnet") return fail(kUnsupportedProfile);
  struct Framing {
    const char* key;
    std::uint64_t value;
  };
  for (const Framing& framing : {Framing{"sample_rate", 48000}, Framing{"window_length", 960},
                                 Framing{"hop_length", 480}, Framing{"freq_bins", 481}}) {
    auto value = read_profile_int(lookup, framing.key);
    if (!value) return std::unexpected(value.error());
    // Compared as numbers, so "+48000" and "048000" pass. Text that is no integer has already
    // failed above with the key's own message.
    if (*value != framing.value) return fail(kUnsupportedProfile);
  }
  if (read_text(lookup, "window_type") != "vorbis") return fail(kUnsupportedProfile);

  auto state_size = read_profile_int(lookup, "state_size");
  if (!state_size) return std::unexpected(state_size.error());
  auto erb_size = read_profile_int(lookup, "erb_norm_state_size");
  if (!erb_size) return std::unexpected(erb_size.error());
  auto spec_size = read_profile_int(lookup, "spec_norm_state_size");
  if (!spec_size) return std::unexpected(spec_size.error());
  if (*state_size < 1 || *state_size > kMaxStateSize) return fail(kInvalidStateSize);
  // The first test keeps the sum in the second from wrapping: with sizes 2^64 - 1 and 3 the sum
  // would be 2 and pass as small enough.
  if (*erb_size > std::numeric_limits<std::uint64_t>::max() - *spec_size ||
      *erb_size + *spec_size > *state_size) {
    return fail(kInvalidStateSize);
  }

  auto erb_init = read_profile_floats(lookup, "erb_norm_init");
  if (!erb_init) return std::unexpected(erb_init.error());
  auto spec_init = read_profile_floats(lookup, "spec_norm_init");
  if (!spec_init) return std::unexpected(spec_init.error());
  // Both lists are parsed by now, so an unreadable item in either is reported before a wrong
  // count.
  if (erb_init->size() != *erb_size || spec_init->size() != *spec_size) {
    return fail(kInconsistentNormState);
  }
  for (const auto* list : {&*erb_init, &*spec_init}) {
    for (float v : *list) {
      if (!std::isfinite(v)) return fail(kInconsistentNormState);
    }
  }

  AudioProfile profile;
  // Fills the state with zeros first, so whatever the two lists do not cover stays 0. The copies
  // stay in bounds because the list lengths equal the declared sizes, whose sum is at most
  // state_size.
  profile.initial_state.assign(*state_size, 0.0f);
  std::copy(erb_init->begin(), erb_init->end(), profile.initial_state.begin());
  std::copy(spec_init->begin(), spec_init->end(),
            profile.initial_state.begin() + static_cast<std::ptrdiff_t>(erb_init->size()));
  return profile;
}

}  // namespace nyra
