/*
 * Merges two sources: a service lookup that can only set `installed`, and a walk over the render
 * and then the capture endpoints, which can also set `installed` and alone decides `ready`. The
 * blocking task wraps this check in joining and leaving an apartment. A failed query ends the
 * check with a sentence, so no half-filled presence is returned.
 */
#include "src/driver_installer/detection.h"

#include <string>

#include "src/bridge/cable_endpoints.h"

namespace nyra::driver_installer {

namespace {
// Active, disabled and unplugged endpoints; not-present ones count for nothing.
constexpr std::uint32_t kListedStates =
    audio::kDeviceStateActive | audio::kDeviceStateDisabled | audio::kDeviceStateUnplugged;
// Not-present is a valid answer to a state query although the listing leaves it out, so it is no
// failure.
constexpr std::uint32_t kKnownStates = kListedStates | audio::kDeviceStateNotPresent;

struct EndpointRow {
  audio::DataFlow flow;
  bool (*name_test)(std::string_view);
};
constexpr EndpointRow kRows[] = {
    {audio::DataFlow::kRender, &is_vb_cable_input_name},
    {audio::DataFlow::kCapture, &is_vb_cable_output_name},
};

// `state & (state - 1)` drops the lowest set bit, so only a single bit leaves zero: 3 gives 3 & 2
// = 2 and is refused. Zero needs its own test because it would pass the other two.
bool is_single_state(std::uint32_t state) {
  return (state & kKnownStates) == state && state != 0 && (state & (state - 1)) == 0;
}

// Walks one row; true when a matching endpoint is active. Sets `installed` on any match.
Result<bool> walk_row(audio::DeviceEnumerator& enumerator, const EndpointRow& row,
                      bool& installed) {
  const auto audio_failure = [] { return fail(std::string(kCannotCheckAudioDevices)); };
  auto collection = enumerator.endpoints(row.flow, kListedStates);
  if (!collection || !*collection) return audio_failure();
  auto count = (*collection)->count();
  if (!count) return audio_failure();
  bool active = false;
  for (std::size_t i = 0; i < *count; ++i) {
    auto endpoint = (*collection)->item(i);
    if (!endpoint || !*endpoint) return audio_failure();
    auto flow = (*endpoint)->data_flow();
    // Tested before the name, so even an unrelated endpoint with an odd flow fails the whole
    // check.
    if (!flow || (*flow != audio::DataFlow::kRender && *flow != audio::DataFlow::kCapture)) {
      return audio_failure();
    }
    auto name = (*endpoint)->friendly_name();
    if (!name) return audio_failure();
    if (!row.name_test(*name)) continue;
    installed = true;
    auto state = (*endpoint)->state();
    if (!state || !is_single_state(*state)) return audio_failure();
    // No early return here: the endpoints after an active one must still be readable.
    if (*state == audio::kDeviceStateActive) active = true;
  }
  return active;
}
}  // namespace

Result<DriverPresence> detect_vb_cable_driver(audio::AudioSystem& audio,
                                              const system::ServiceRegistry& services) {
  auto enumerator = audio.create_enumerator();
  if (!enumerator || !*enumerator) return fail(std::string(kCannotCheckAudioDevices));

  DriverPresence presence;
  switch (services.find_service(kVbCableServiceName)) {
    case system::ServiceLookup::kPresent:
      presence.installed = true;
      break;
    case system::ServiceLookup::kAbsent:
      break;
    case system::ServiceLookup::kAccessDenied:
    case system::ServiceLookup::kFailed:
      return fail(std::string(kCannotCheckDriver));
  }

  bool render_active = false;
  bool capture_active = false;
  for (const EndpointRow& row : kRows) {
    auto active = walk_row(**enumerator, row, presence.installed);
    if (!active) return std::unexpected(active.error());
    (row.flow == audio::DataFlow::kRender ? render_active : capture_active) = *active;
  }
  presence.ready = render_active && capture_active;
  return presence;
}

Result<DriverPresence> detect_driver_blocking_task(audio::AudioSystem& audio,
                                                   const system::ServiceRegistry& services) {
  if (!audio.join_apartment(audio::Apartment::kSingleThreaded)) {
    return fail(std::string(kCannotCheckAudioDevices));
  }
  auto presence = detect_vb_cable_driver(audio, services);
  // Reached on failure too, as errors come back as values. The check's local enumerator handle is
  // already gone by now.
  audio.leave_apartment();
  return presence;
}

}  // namespace nyra::driver_installer
