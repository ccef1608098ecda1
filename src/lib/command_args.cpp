/*
 * Reads command arguments by type from a JSON object and turns a missing or mistyped key into a
 * refusal sentence. The readers look the key up with `find`, then answer through `missing` or
 * `refuse`, which add the key and command names. `read_start_bridge_args` uses them in a fixed
 * order, stops at the first refusal and fills in defaults for what was not given.
 */
#include "src/lib/command_args.h"

namespace nyra {
namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace

CommandArgs::CommandArgs(std::string_view command, json args)
    : command_(command), args_(std::move(args)) {}

// The result points into `args_` and lives as long as the reader. A key holding null is found, not
// absent: the optional readers take it as not given, the required ones refuse it by type.
const json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::unexpected<Error> CommandArgs::refuse(std::string_view key, const std::string& reason) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
              "`: " + reason);
}

// For example: "invalid args `inputDeviceId` for command `start_bridge`: command start_bridge
// missing required key inputDeviceId".
std::unexpected<Error> CommandArgs::missing(std::string_view key) const {
  return refuse(key,
                "command " + std::string(command_) + " missing required key " + std::string(key));
}

Result<std::string> CommandArgs::required_text(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) return missing(key);
  // Only the type is checked; an empty string is accepted.
  if (!value->is_string()) return refuse(key, invalid_type(*value, "a string"));
  return value->get<std::string>();
}

Result<bool> CommandArgs::required_boolean(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) return missing(key);
  if (!value->is_boolean()) return refuse(key, invalid_type(*value, "a boolean"));
  return value->get<bool>();
}

Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return refuse(key, invalid_type(*value, "a boolean"));
  return std::optional<bool>(value->get<bool>());
}

Result<std::optional<NoiseMode>> CommandArgs::optional_noise_mode(std::string_view key) const {
  auto mode = read_optional_noise_mode(find(key));
  // The record reader's message knows neither key nor command, so `refuse` wraps it.
  if (!mode) return refuse(key, mode.error().message);
  return *mode;
}

Result<VirtualMicrophoneBackend> CommandArgs::required_backend(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) return missing(key);
  auto backend = read_virtual_microphone_backend(*value);
  if (!backend) return refuse(key, backend.error().message);
  return *backend;
}

Result<StartBridgeArgs> read_start_bridge_args(const json& args) {
  const CommandArgs reader("start_bridge", args);
  StartBridgeArgs out;
  auto device = reader.required_text("inputDeviceId");
  if (!device) return std::unexpected(device.error());
  out.input_device_id = std::move(*device);
  auto backend = reader.required_backend("virtualMicrophoneBackend");
  if (!backend) return std::unexpected(backend.error());
  out.backend = *backend;
  auto mode = reader.optional_noise_mode("noiseMode");
  if (!mode) return std::unexpected(mode.error());
  // Two layers: the `Result` says whether the argument was acceptable, the optional inside whether
  // it was given.
  out.noise_mode = mode->value_or(kDefaultNoiseMode);
  struct Switch {
    std::string_view key;
    bool StartBridgeArgs::*field;
    bool when_not_given;
  };
  // The table order is the reading order, so with two bad switches the earlier one is reported.
  // These defaults overwrite the initial values in `StartBridgeArgs`, so a changed default belongs
  // in both places.
  for (const Switch& s : {Switch{"autoPause", &StartBridgeArgs::auto_pause, false},
                          Switch{"speechControl", &StartBridgeArgs::speech_control, true},
                          Switch{"lowLatency", &StartBridgeArgs::low_latency, false}}) {
    auto value = reader.optional_boolean(s.key);
    if (!value) return std::unexpected(value.error());
    out.*s.field = value->value_or(s.when_not_given);
  }
  return out;
}

}  // namespace nyra
