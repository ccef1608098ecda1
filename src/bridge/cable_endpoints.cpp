/*
 * Recognises the virtual cable's endpoints by friendly name and searches the device list for them.
 * The two public name tests differ only in the phrases they pass to one shared matcher. The two
 * finders pair a test with a data flow, render for input and capture for output, and share one
 * search. Joining the apartment is a separate step that a thread takes before it searches.
 */
#include "src/bridge/cable_endpoints.h"

#include <array>

#include "src/bridge/internal/endpoint_search.h"
#include "src/bridge/internal/unicode_lower.h"

namespace nyra {

namespace {

using bridge_internal::unicode_lower;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Matching runs on the lower-cased name, so `phrase` and `lettered` must be lower case themselves.
// "CABLE Input (VB-Audio Virtual Cable)" passes for "cable input"; a bare "Cable Input" fails at
// the last line because neither product text is in it.
bool cable_name_test(std::string_view name, std::string_view phrase,
                     const std::array<std::string_view, 3>& lettered) {
  const std::string lower = unicode_lower(name);
  if (!contains(lower, phrase)) return false;
  // "cable-a input" alone does not contain "cable input" and has failed already; this turns away
  // names that hold both.
  for (std::string_view excluded : lettered) {
    if (contains(lower, excluded)) return false;
  }
  return contains(lower, "vb-audio") || contains(lower, "virtual cable");
}

Result<FoundEndpoint> find_cable(audio::DeviceEnumerator& enumerator, audio::DataFlow flow,
                                 bool (*test)(std::string_view), std::string_view label) {
  std::string text;
  auto found = bridge_internal::find_active_endpoint(
      enumerator, flow, label, [&](audio::AudioEndpoint& endpoint) {
        // `text` is overwritten for each endpoint tested, so the returned name fits the returned
        // endpoint only if no test runs after one has accepted.
        auto name = endpoint.friendly_name();
        // The placeholder matches neither name test, so an endpoint with an unreadable name is
        // passed over and does not end the search.
        text = name ? *name : std::string("Unknown audio device");
        return test(text);
      });
  if (!found) return std::unexpected(found.error());
  if (*found) return FoundEndpoint{std::move(*found), std::move(text)};
  return fail(std::string(label) +
              " не найден. Убедитесь, что обычный VB-CABLE установлен и включён");
}

}  // namespace

bool is_vb_cable_input_name(std::string_view name) {
  return cable_name_test(name, "cable input", {"cable-a input", "cable-b input", "cable-c input"});
}

bool is_vb_cable_output_name(std::string_view name) {
  return cable_name_test(name, "cable output",
                         {"cable-a output", "cable-b output", "cable-c output"});
}

Result<FoundEndpoint> find_vb_cable_input(audio::DeviceEnumerator& enumerator,
                                          std::string_view label) {
  return find_cable(enumerator, audio::DataFlow::kRender, &is_vb_cable_input_name, label);
}

Result<FoundEndpoint> find_vb_cable_output(audio::DeviceEnumerator& enumerator,
                                           std::string_view label) {
  return find_cable(enumerator, audio::DataFlow::kCapture, &is_vb_cable_output_name, label);
}

Result<> init_wasapi_com(audio::AudioSystem& system) {
  auto joined = system.join_apartment(audio::Apartment::kMultiThreaded);
  if (joined) return {};
  // A thread that lives in a single-threaded apartment (the main thread) stays there.
  if (joined.error().code == audio::kRpcEChangedMode) return {};
  return fail("Не удалось инициализировать WASAPI: " + joined.error().describe());
}

}  // namespace nyra
