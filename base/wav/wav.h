// Reading and writing WAV files: PCM 8/16/24/32-bit and IEEE float 32/64-bit, any channel count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/core/error.h"

namespace nyra {

struct WavAudio {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
  std::vector<float> samples;  // interleaved, nominally -1..1

  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

Result<WavAudio> read_wav(const std::filesystem::path& path);
// Writes 32-bit float samples.
Result<> write_wav(const std::filesystem::path& path, const WavAudio& audio);

}  // namespace nyra
