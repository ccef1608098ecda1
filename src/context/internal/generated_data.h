// Tables the build generates from config/ and the web build's output (see generator/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nyra::context::internal {

struct WindowData {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  double width;
  double height;
  double min_width;  // 0: none
  double min_height;
  bool center;
  bool decorations;
};

struct ConfigData {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::span<const WindowData> windows;
  std::string_view frontend_dist;
  std::string_view dev_url;
  std::span<const std::string_view> bundle_icons;
  std::string_view plugins_json;  // the "plugins" object, compact
  std::string_view package_name;
  std::string_view authors;
  std::string_view description;
  std::span<const std::uint8_t> icon_rgba;  // 32 by 32
};

struct PermissionData {
  std::string_view identifier;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
  std::span<const std::string_view> allow_urls;  // allowed scope values {url: …}
  bool has_scope;
};

struct ManifestData {
  std::string_view key;
  std::span<const std::string_view> default_members;
  std::span<const PermissionData> permissions;  // ascending identifiers
};

struct AccessData {
  std::span<const ManifestData> manifests;         // ascending keys
  std::span<const std::string_view> allowed_keys;  // ascending bytes
  std::span<const std::string_view> windows;       // the capability's window patterns
};

const ConfigData& generated_config();
const AccessData& generated_access();

}  // namespace nyra::context::internal
