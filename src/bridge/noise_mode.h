// The noise modes and the virtual microphone backend as plain values, shared by the real-time core
// and the application; their JSON forms live with the application's command records.
#pragma once

#include <array>
#include <string_view>

namespace nyra {

enum class NoiseMode { kBalanced = 0, kProven = 1, kStrongest = 2, kBasic = 3, kPassthrough = 4 };
inline constexpr NoiseMode kDefaultNoiseMode = NoiseMode::kBalanced;
inline constexpr std::array<NoiseMode, 5> kAllNoiseModes = {
    NoiseMode::kBalanced, NoiseMode::kProven, NoiseMode::kStrongest, NoiseMode::kBasic,
    NoiseMode::kPassthrough};

enum class VirtualMicrophoneBackend { kVbCable = 0 };

// The identifiers the interface uses, in enumeration order.
inline constexpr std::array<std::string_view, 5> kNoiseModeNames = {
    "balanced", "proven", "strongest", "basic", "passthrough"};

constexpr std::string_view to_string(NoiseMode mode) {
  return kNoiseModeNames[static_cast<std::size_t>(mode)];
}
constexpr std::string_view to_string(VirtualMicrophoneBackend) { return "vbCable"; }

}  // namespace nyra
