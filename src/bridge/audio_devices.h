// The audio endpoints of the computer as the interface lists them, and finding the chosen one.
//
// The listing returns every active capture and render endpoint with its id, friendly name,
// direction, a default mark and a virtual mark, sorted: capture first; within a direction virtual
// endpoints, then the default, then by lower-cased name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_system.h"
#include "base/core/error.h"

namespace nyra {

enum class AudioDirection { kCapture = 0, kRender = 1 };

struct AudioDevice {
  std::string id;
  std::string name;
  AudioDirection direction = AudioDirection::kCapture;
  bool is_default = false;
  bool is_virtual = false;

  bool operator==(const AudioDevice&) const = default;
};

// Joins the apartment, enumerates both directions and sorts. Thread: any; real-time safe: no.
Result<std::vector<AudioDevice>> list_audio_devices_impl(audio::AudioSystem& system);

// Compact JSON: {"id":…,"name":…,"direction":"capture"|"render","isDefault":…,"isVirtual":…}.
std::string serialize_audio_device(const AudioDevice& device);
std::string serialize_audio_device_list(const std::vector<AudioDevice>& devices);

// True when `a` sorts before `b`; `sort_audio_devices` sorts stably with it.
bool compare_audio_devices(const AudioDevice& a, const AudioDevice& b);
void sort_audio_devices(std::vector<AudioDevice>& devices);

// True when the lower-cased name holds a virtual-device keyword.
bool is_virtual_device_name(std::string_view name);

// True when the lower-cased name holds a hands-free keyword ("bluetooth", "hands-free",
// "ag audio", "головной телефон"); such a microphone never gets the low-latency preset.
bool is_hands_free_name(std::string_view name);

struct SelectedDevice {
  std::unique_ptr<audio::AudioEndpoint> endpoint;
  AudioDirection direction = AudioDirection::kCapture;
};

// The active endpoint of `direction` whose id equals `id` byte for byte; `label` ("микрофон" or
// "microphone") names it in the error texts. Thread: one that joined the apartment.
Result<SelectedDevice> select_device_by_id(audio::DeviceEnumerator& enumerator,
                                           AudioDirection direction, std::string_view id,
                                           std::string_view label);

}  // namespace nyra
