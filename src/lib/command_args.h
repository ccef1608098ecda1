// Reading a command's JSON arguments by kind, in the order the command reads them.
//
// Every refusal is already the text the page receives: "invalid args `{key}` for command
// `{command}`: {reason}", the reason being the JSON reader's. The first refusal ends the call
// before any step of the command runs; keys the command does not read are ignored.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "src/lib/command_records.h"

namespace nyra {

class CommandArgs {
 public:
  // `args` is the call's arguments object; anything else reads as an object with no keys (the
  // shell refuses such calls before they get here). `command` must outlive the reader.
  CommandArgs(std::string_view command, nlohmann::json args);

  Result<std::string> required_text(std::string_view key) const;
  Result<bool> required_boolean(std::string_view key) const;
  // Absent or null: not given.
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<NoiseMode>> optional_noise_mode(std::string_view key) const;
  Result<VirtualMicrophoneBackend> required_backend(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::unexpected<Error> refuse(std::string_view key, const std::string& reason) const;
  std::unexpected<Error> missing(std::string_view key) const;

  std::string_view command_;
  nlohmann::json args_;
};

// The arguments of `start_bridge`, with what "not given" means filled in.
struct StartBridgeArgs {
  std::string input_device_id;
  VirtualMicrophoneBackend backend = VirtualMicrophoneBackend::kVbCable;
  NoiseMode noise_mode = kDefaultNoiseMode;
  bool auto_pause = false;
  bool speech_control = true;
  bool low_latency = false;
};

// Reads `inputDeviceId`, `virtualMicrophoneBackend`, `noiseMode`, `autoPause`, `speechControl`,
// `lowLatency`, in that order. Thread: any.
Result<StartBridgeArgs> read_start_bridge_args(const nlohmann::json& args);

}  // namespace nyra
