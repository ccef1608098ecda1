/*
 * Reads the endpoints of an audio system into plain records, sorts and serializes them, and finds
 * one endpoint again by its id. A listing joins the apartment, creates one enumerator, appends the
 * capture and then the render endpoints to a shared vector, and sorts it once at the end. The
 * marks the sort depends on are set while the records are built, the virtual one from keywords in
 * the lower-cased name. Selection takes an enumerator from its caller and matches ids alone, so
 * names and marks play no part in it.
 */
#include "src/bridge/audio_devices.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/core/json_text.h"
#include "src/bridge/cable_endpoints.h"
#include "src/bridge/internal/endpoint_search.h"
#include "src/bridge/internal/unicode_lower.h"

namespace nyra {

namespace {

using bridge_internal::unicode_lower;

// Entries must be lower case, since they are searched for as substrings of a lower-cased name; a
// capital here would never match.
constexpr std::array<std::string_view, 7> kVirtualKeywords = {
    "virtual", "cable", "sonar", "voicemeeter", "orvalis", "blackhole", "streaming"};
constexpr std::array<std::string_view, 4> kHandsFreeKeywords = {"bluetooth", "hands-free",
                                                                "ag audio", "головной телефон"};
// Holds none of the virtual keywords, so a device whose name cannot be read is not marked virtual.
constexpr const char* kUnknownDevice = "Unknown audio device";

audio::DataFlow flow_of(AudioDirection direction) {
  return direction == AudioDirection::kCapture ? audio::DataFlow::kCapture
                                               : audio::DataFlow::kRender;
}

Result<> append_direction(audio::DeviceEnumerator& enumerator, AudioDirection direction,
                          std::vector<AudioDevice>& out) {
  std::string default_id;
  // A failed default lookup is not an error: the flag stays false and no device of this direction
  // gets the mark.
  bool has_default = false;
  if (auto endpoint = enumerator.default_endpoint(flow_of(direction))) {
    if (auto id = (*endpoint)->id()) {
      default_id = std::move(*id);
      has_default = true;
    }
  }
  auto collection = enumerator.endpoints(flow_of(direction), audio::kDeviceStateActive);
  if (!collection) {
    return fail("Не удалось прочитать аудиоустройства: " + collection.error().describe());
  }
  auto count = (*collection)->count();
  if (!count) return fail("Не удалось прочитать аудиоустройства: " + count.error().describe());
  for (std::size_t i = 0; i < *count; ++i) {
    auto endpoint = (*collection)->item(i);
    if (!endpoint) return fail("Аудиоустройство: " + endpoint.error().describe());
    auto id = (*endpoint)->id();
    if (!id) return fail("Идентификатор аудиоустройства: " + id.error().describe());
    auto name = (*endpoint)->friendly_name();
    AudioDevice device;
    // Compared before the next line moves the id away.
    device.is_default = has_default && *id == default_id;
    device.id = std::move(*id);
    device.name = name ? std::move(*name) : std::string(kUnknownDevice);
    device.direction = direction;
    device.is_virtual = is_virtual_device_name(device.name);
    out.push_back(std::move(device));
  }
  return {};
}

}  // namespace

bool is_virtual_device_name(std::string_view name) {
  const std::string lower = unicode_lower(name);
  return std::any_of(kVirtualKeywords.begin(), kVirtualKeywords.end(),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

bool is_hands_free_name(std::string_view name) {
  const std::string lower = unicode_lower(name);
  return std::any_of(kHandsFreeKeywords.begin(), kHandsFreeKeywords.end(),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

Result<std::vector<AudioDevice>> list_audio_devices_impl(audio::AudioSystem& system) {
  // Has to come before the enumerator is created; its error text is passed on unchanged.
  if (auto joined = init_wasapi_com(system); !joined) return std::unexpected(joined.error());
  auto enumerator = system.create_enumerator();
  if (!enumerator) return fail("WASAPI: " + enumerator.error().describe());
  std::vector<AudioDevice> devices;
  for (AudioDirection direction : {AudioDirection::kCapture, AudioDirection::kRender}) {
    if (auto added = append_direction(**enumerator, direction, devices); !added) {
      return std::unexpected(added.error());
    }
  }
  sort_audio_devices(devices);
  return devices;
}

// The ordered JSON type keeps keys in insertion order, so the order of these assignments is the
// order in the text.
std::string serialize_audio_device(const AudioDevice& device) {
  nlohmann::ordered_json object;
  object["id"] = device.id;
  object["name"] = device.name;
  object["direction"] = device.direction == AudioDirection::kCapture ? "capture" : "render";
  object["isDefault"] = device.is_default;
  object["isVirtual"] = device.is_virtual;
  return json_text(object);
}

std::string serialize_audio_device_list(const std::vector<AudioDevice>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ",";
    out += serialize_audio_device(devices[i]);
  }
  out += "]";
  return out;
}

bool compare_audio_devices(const AudioDevice& a, const AudioDevice& b) {
  // Each mark is consulted only when the two sides differ, so a virtual device beats a default
  // one, and devices equal in everything compare false both ways, as the sort requires.
  if (a.direction != b.direction) return a.direction < b.direction;
  if (a.is_virtual != b.is_virtual) return a.is_virtual;
  if (a.is_default != b.is_default) return a.is_default;
  // Byte order of the UTF-8 texts; a prefix sorts first.
  const std::string la = unicode_lower(a.name);
  const std::string lb = unicode_lower(b.name);
  // Where char is signed, the first byte of "д" (0xD0) would be -48 and sort before "z" (122); as
  // unsigned it is 208 and sorts after.
  return std::lexicographical_compare(
      la.begin(), la.end(), lb.begin(), lb.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

void sort_audio_devices(std::vector<AudioDevice>& devices) {
  std::stable_sort(devices.begin(), devices.end(), &compare_audio_devices);
}

Result<SelectedDevice> select_device_by_id(audio::DeviceEnumerator& enumerator,
                                           AudioDirection direction, std::string_view id,
                                           std::string_view label) {
  // The result has two layers: an error means the search itself failed, while a null pointer means
  // it finished without a match.
  auto found = bridge_internal::find_active_endpoint(enumerator, flow_of(direction), label,
                                                     [&](audio::AudioEndpoint& endpoint) {
                                                       auto endpoint_id = endpoint.id();
                                                       return endpoint_id && *endpoint_id == id;
                                                     });
  if (!found) return std::unexpected(found.error());
  if (*found) return SelectedDevice{std::move(*found), direction};
  return fail("Выбранное устройство «" + std::string(label) + "» больше недоступно");
}

}  // namespace nyra
