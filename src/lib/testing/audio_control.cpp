/*
 * Adds three operations to the test control route that change the endpoints and sessions of a
 * simulated audio system. Each handler checks its request completely before it touches the system,
 * so a refused request changes nothing. The handlers share ownership of the system, which keeps it
 * alive as long as the operations exist.
 */
#include "src/lib/testing/audio_control.h"

#include <map>

namespace nyra::testing {

namespace {

using shell::Json;

// A missing key and a value of another type give the same error, which names the key.
Result<std::string> text_of(const Json& request, const char* key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_string()) {
    return fail(std::string("\"") + key + "\" must be text");
  }
  return found->get<std::string>();
}

}  // namespace

void add_audio_control(shell::http::ControlOps& ops,
                       std::shared_ptr<audio::sim::SimAudioSystem> system) {
  ops.add("audio-endpoint-state",
          [system](shell::http::HttpShell&, const Json& request) -> Result<Json> {
            static const std::map<std::string, std::uint32_t> kStates{
                {"active", audio::kDeviceStateActive},
                {"disabled", audio::kDeviceStateDisabled},
                {"notPresent", audio::kDeviceStateNotPresent},
                {"unplugged", audio::kDeviceStateUnplugged}};
            auto id = text_of(request, "id");
            auto state = text_of(request, "state");
            if (!id) return std::unexpected(id.error());
            // Testing `state` first keeps the lookup from reading a missing text, and the lookup
            // in turn guarantees that `at` below finds its entry.
            if (!state || !kStates.contains(*state)) {
              return fail("\"state\" must be active, disabled, notPresent or unplugged");
            }
            system->set_endpoint_state(*id, kStates.at(*state));
            return Json(nullptr);
          });
  ops.add("audio-session-add",
          [system](shell::http::HttpShell&, const Json& request) -> Result<Json> {
            auto id = text_of(request, "id");
            if (!id) return std::unexpected(id.error());
            return Json(system->add_session(*id));
          });
  ops.add("audio-session-remove",
          [system](shell::http::HttpShell&, const Json& request) -> Result<Json> {
            auto id = text_of(request, "id");
            if (!id) return std::unexpected(id.error());
            const auto session = request.find("session");
            // Only a number stored as an integer passes: 2 is accepted, while 2.0 and "2" are
            // refused.
            if (session == request.end() || !session->is_number_integer()) {
              return fail("\"session\" must be a whole number");
            }
            system->remove_session(*id, session->get<int>());
            return Json(nullptr);
          });
}

}  // namespace nyra::testing
