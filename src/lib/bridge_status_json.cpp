#include "src/lib/bridge_status_json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace nyra {
namespace {

void write_value(std::string& out, bool value) { out += value ? "true" : "false"; }
void write_value(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void write_value(std::string& out, float value) { out += json_float(value); }
void write_value(std::string& out, const std::optional<float>& value) {
  out += value ? json_float(*value) : "null";
}
void write_value(std::string& out, const std::optional<std::string>& text) {
  out += text ? nlohmann::json(*text).dump() : "null";
}
void write_value(std::string& out, const std::optional<VirtualMicrophoneBackend>& backend) {
  out += backend ? "\"" + std::string(to_string(*backend)) + "\"" : "null";
}

}  // namespace

std::string json_float(float value) {
  if (!std::isfinite(value)) return "null";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string serialize_bridge_status(const BridgeStatus& s) {
  std::string out;
  out.reserve(900);
#define NYRA_WRITE(kind, shared_name, status_name, key, lock) \
  out += out.empty() ? "{\"" key "\":" : ",\"" key "\":";     \
  write_value(out, s.status_name);
  NYRA_BRIDGE_FIELDS(NYRA_WRITE)
#undef NYRA_WRITE
  out += '}';
  return out;
}

}  // namespace nyra
