// The `AudioProfile`: the custom metadata a streaming model carries to declare its framing and the
// initial values of its recurrent state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/error.h"

namespace nyra {

struct AudioProfile {
  // `state_size` values: `erb_norm_init`, then `spec_norm_init`, then zeros.
  std::vector<float> initial_state;
};

// The raw value stored under a metadata key; none when the key is absent or its lookup failed.
using MetadataLookup = std::function<std::optional<std::string>(const char* key)>;

// Reads the eleven profile keys in order and checks them against the fixed framing (48 kHz, 960
// window, 480 hop, 481 bins, Vorbis). Error: the sentence for the first fault found. Load time
// only (allocates).
Result<AudioProfile> audio_profile_parse(const MetadataLookup& lookup);

}  // namespace nyra
