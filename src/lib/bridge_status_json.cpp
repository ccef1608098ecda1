/*
 * Turns a bridge status record into compact JSON text or into an ordered JSON value. Both walk the
 * `NYRA_BRIDGE_FIELDS` list, so they share keys and order, and the type of each field picks its
 * `write_value` or `json_value` overload. The two overload sets must change together, because the
 * value's dump has to equal the text.
 */
#include "src/lib/bridge_status_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/core/json_text.h"

namespace nyra {
namespace {

void write_value(std::string& out, bool value) { out += value ? "true" : "false"; }
void write_value(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void write_value(std::string& out, float value) { out += json_float(value); }
void write_value(std::string& out, const std::optional<float>& value) {
  out += value ? json_float(*value) : "null";
}
void write_value(std::string& out, const std::optional<std::string>& text) {
  out += text ? json_text(nlohmann::json(*text)) : "null";
}
// The name goes between quotes without escaping, so `to_string` must give plain text.
void write_value(std::string& out, const std::optional<VirtualMicrophoneBackend>& backend) {
  out += backend ? "\"" + std::string(to_string(*backend)) + "\"" : "null";
}

using nlohmann::ordered_json;

ordered_json json_value(bool value) { return value; }
ordered_json json_value(std::uint64_t value) { return value; }
// Through its shortest text, so the double carried prints as that text again.
ordered_json json_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Widening 0.1f directly would print as 0.10000000149011612; going through "0.1" gives the
  // double that prints as 0.1.
  return std::strtod(json_float(value).c_str(), nullptr);
}
ordered_json json_value(const std::optional<float>& value) {
  return value ? json_value(*value) : ordered_json();
}
ordered_json json_value(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json();
}
ordered_json json_value(const std::optional<VirtualMicrophoneBackend>& backend) {
  return backend ? ordered_json(to_string(*backend)) : ordered_json();
}

}  // namespace

std::string json_float(float value) {
  // `to_chars` would write "inf" or "nan" here, which JSON does not allow.
  if (!std::isfinite(value)) return "null";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // A whole number gains a fraction, so -120 becomes "-120.0", while "1e+20" already has its
  // exponent and stays.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string serialize_bridge_status(const BridgeStatus& s) {
  std::string out;
  out.reserve(900);
// The still empty `out` marks the first field, which opens the object; later fields start with a
// comma. `key` is joined to its neighbours as a string literal, so it must need no escaping.
#define NYRA_WRITE(kind, shared_name, status_name, key, lock) \
  out += out.empty() ? "{\"" key "\":" : ",\"" key "\":";     \
  write_value(out, s.status_name);
  NYRA_BRIDGE_FIELDS(NYRA_WRITE)
#undef NYRA_WRITE
  out += '}';
  return out;
}

nlohmann::ordered_json bridge_status_value(const BridgeStatus& s) {
  ordered_json out = ordered_json::object();
// `emplace` keeps the first value of a repeated key, whereas the text form would write both, so
// the keys in the list must be unique.
#define NYRA_VALUE(kind, shared_name, status_name, key, lock) \
  out.emplace(key, json_value(s.status_name));
  NYRA_BRIDGE_FIELDS(NYRA_VALUE)
#undef NYRA_VALUE
  return out;
}

}  // namespace nyra
