/*
 * Converts noise modes, the microphone backend and the application information between JSON and
 * typed records, and works out which modes can run from the files on disk. One table of mode rows
 * supplies the accepted names, the labels and the row order. `make_app_info` gathers the rows
 * through `collect_noise_modes`, and `to_json` writes them out in a fixed key order.
 */
#include "src/lib/command_records.h"

#include <utility>

#include "base/core/json_text.h"
#include "base/nc_resources/nc_files.h"

namespace nyra {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct ModeRow {
  NoiseMode id;
  std::string_view label;
  std::string_view description;
};

// Row order is the order in which the modes are listed in the application information. The array
// size is written by hand and has to follow the number of rows.
constexpr std::array<ModeRow, 5> kModeRows = {{
    {NoiseMode::kBalanced, "Balanced", "The everyday choice for calls"},
    {NoiseMode::kProven, "Balanced \u00b7 proven", "The previous processor, for comparison"},
    {NoiseMode::kStrongest, "Strongest", "More suppression, higher processing load"},
    {NoiseMode::kBasic, "Basic", "Light processing for steady noise"},
    {NoiseMode::kPassthrough, "No processing", "Your microphone unchanged"},
}};

// Reads one unit-variant enumeration from a string or a single-key map whose value is null.
template <typename Enum, std::size_t N>
Result<Enum> read_variant(const json& value,
                          const std::array<std::pair<std::string_view, Enum>, N>& names,
                          const std::string& expected) {
  // The match is exact and case-sensitive: "Balanced" is refused where "balanced" is accepted.
  auto by_name = [&](const std::string& text) -> Result<Enum> {
    for (const auto& [name, id] : names) {
      if (text == name) return id;
    }
    return fail("unknown variant `" + text + "`, expected " + expected);
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  // The map form {"strongest":null} means the same as "strongest".
  if (value.is_object()) {
    if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
    auto member = value.begin();
    auto id = by_name(member.key());
    if (!id) return id;
    // Checked after the name, so {"loud":1} is refused for its unknown name and {"strongest":1}
    // for its value.
    if (!member.value().is_null()) {
      return fail("invalid type: " + describe(member.value()) + ", expected unit variant");
    }
    return id;
  }
  return fail("invalid type: " + describe(value) + ", expected string or map");
}

// The JSON names of the modes, read from the one table of mode rows.
constexpr auto kModeNames = [] {
  // Sized and filled from the rows at compile time, so a new row becomes readable without a second
  // list; `to_string` must stay usable in constant expressions.
  std::array<std::pair<std::string_view, NoiseMode>, kModeRows.size()> names{};
  for (std::size_t i = 0; i < kModeRows.size(); ++i)
    names[i] = {to_string(kModeRows[i].id), kModeRows[i].id};
  return names;
}();
constexpr std::array<std::pair<std::string_view, VirtualMicrophoneBackend>, 1> kBackendNames = {{
    {"vbCable", VirtualMicrophoneBackend::kVbCable},
}};

ordered_json mode_json(const NoiseModeInfo& info) {
  ordered_json row;
  row["id"] = to_string(info.id);
  row["label"] = info.label;
  row["description"] = info.description;
  row["available"] = info.available;
  return row;
}

}  // namespace

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "unit value";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + json_text(value) + "`";
    case json::value_t::number_float:
      return "floating point `" + json_text(value) + "`";
    case json::value_t::string:
      return "string " + json_text(value);
    case json::value_t::array:
      return "sequence";
    // Objects end up here.
    default:
      return "map";
  }
}

Result<NoiseMode> read_noise_mode(const json& value) {
  // This list is written by hand and does not follow `kModeRows`; a new mode must be added to it
  // too.
  return read_variant(value, kModeNames,
                      "one of `balanced`, `proven`, `strongest`, `basic`, `passthrough`");
}

// Three outcomes: an error for a bad value, an empty optional for absent or null, otherwise the
// mode.
Result<std::optional<NoiseMode>> read_optional_noise_mode(const json* value) {
  if (value == nullptr || value->is_null()) return std::optional<NoiseMode>();
  auto mode = read_noise_mode(*value);
  if (!mode) return std::unexpected(mode.error());
  return std::optional<NoiseMode>(*mode);
}

Result<VirtualMicrophoneBackend> read_virtual_microphone_backend(const json& value) {
  return read_variant(value, kBackendNames, "`vbCable`");
}

bool noise_mode_availability(NoiseMode mode,
                             const std::optional<std::filesystem::path>& resource_folder,
                             const NcFileNames& files) {
  // Decided before the folder is looked at, so this mode remains available even without a resource
  // folder.
  if (mode == NoiseMode::kPassthrough) return true;
  if (!resource_folder) return false;
  const auto nc = *resource_folder / kNcFolder;
  // Every mode past this point needs both the speech model and the runtime library.
  if (!is_present_file(nc / files.speech_model) || !is_present_file(nc / files.runtime_library)) {
    return false;
  }
  if (mode == NoiseMode::kProven || mode == NoiseMode::kBasic) return true;
  // Only the balanced and strongest modes get this far. A newly added mode would be judged by the
  // strongest model's file unless it is handled above.
  const auto model = mode == NoiseMode::kBalanced ? files.balanced_model : files.strongest_model;
  const bool companion_ok =
      files.runtime_companion.empty() || is_present_file(nc / files.runtime_companion);
  return is_present_file(nc / model) && companion_ok;
}

// The files are looked up again on each call, so the rows show what is present now, using the
// default table `kNcFiles`.
std::vector<NoiseModeInfo> collect_noise_modes(
    const std::optional<std::filesystem::path>& resource_folder) {
  std::vector<NoiseModeInfo> rows;
  rows.reserve(kModeRows.size());
  for (const auto& row : kModeRows) {
    rows.push_back(
        {row.id, row.label, row.description, noise_mode_availability(row.id, resource_folder)});
  }
  return rows;
}

// The record keeps `platform` as a view, so the text behind it must outlive the result.
AppInfo make_app_info(const std::optional<std::filesystem::path>& resource_folder,
                      std::string_view platform) {
  // Values are matched to fields by position. Swapping the two booleans, or two of the text views,
  // would still compile.
  return AppInfo{kAppVersion,       kDriverDev,         collect_noise_modes(resource_folder),
                 kDefaultNoiseMode, kUpdatesConfigured, kBuildFingerprint,
                 platform};
}

std::string to_json(const NoiseModeInfo& info) { return json_text(mode_json(info)); }

std::string to_json(const AppInfo& info) {
  ordered_json out;
  out["version"] = info.version;
  out["driverDev"] = info.driver_dev;
  // Set to an array first, so that an empty list is written as [] and not null.
  out["noiseModes"] = ordered_json::array();
  for (const auto& row : info.noise_modes) out["noiseModes"].push_back(mode_json(row));
  out["defaultNoiseMode"] = to_string(info.default_noise_mode);
  out["updatesConfigured"] = info.updates_configured;
  out["buildFingerprint"] = info.build_fingerprint;
  out["platform"] = info.platform;
  return json_text(out);
}

}  // namespace nyra
