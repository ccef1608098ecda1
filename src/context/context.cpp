/*
 * Turns the configuration generated at build time into owned values, and those into what the shell
 * starts from. generated_context copies the raw data, runs the version and the development address
 * through parse_semver and parse_web_address, and adds the access tables; expect turns a parse
 * failure there into a fault. shell_context then consumes that AppContext, moving its larger parts
 * out and wrapping the assets in a provider that decompresses on request. configured_identifier
 * reads the generated data directly, so it needs no context.
 */
#include "src/context/context.h"

#include <charconv>

#include "base/core/fault.h"
#include "src/context/internal/generated_data.h"

namespace nyra {

namespace {

// Accepts plain decimal digits only: from_chars takes no sign or leading space for an unsigned
// type and reports overflow as an error. Requiring it to stop at the end refuses 12a, and the
// length test lets a single 0 through while refusing 01.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // The bound includes size() so that a trailing dot is caught: in "rc." the second round starts
  // at 3, the length, finds an empty identifier and fails. For "rc.1" start ends at 5, past the
  // length 4, and the loop stops.
  while (start <= text.size()) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    if (dot == start) return false;
    for (std::size_t i = start; i < dot; ++i) {
      const char c = text[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

template <typename T>
T expect(Result<T> value) {
  // The dereference below relies on raise_fault not returning.
  if (!value) raise_fault(value.error().message);
  return std::move(*value);
}

}  // namespace

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  const auto invalid = [&] { return fail("Invalid version: " + std::string(text)); };
  SemVer version;
  std::string_view core = text;
  // The build part comes off first because it may contain hyphens: in 1.2.3+a-b, looking for the
  // dash first would take b as the pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build)) return invalid();
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre)) return invalid();
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? core.find('.') : core.size();
    if (dot == std::string_view::npos || !parse_number(core.substr(0, dot), *parts[i])) {
      return invalid();
    }
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return version;
}

Result<WebAddress> parse_web_address(std::string_view text) {
  const auto invalid = [&] { return fail("Invalid web address: " + std::string(text)); };
  WebAddress address;
  address.text = std::string(text);
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return invalid();
  address.scheme = std::string(text.substr(0, colon));
  if (address.scheme != "http" && address.scheme != "https") return invalid();
  std::string_view rest = text.substr(colon + 3);
  // Cutting off path, query and fragment first keeps a colon in them, as in /a:b, from being taken
  // for the port separator.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = rest;
  address.port = address.scheme == "https" ? 443 : 80;
  if (const auto port_colon = rest.rfind(':'); port_colon != std::string_view::npos) {
    host = rest.substr(0, port_colon);
    std::uint64_t port = 0;
    // The range is checked on the 64-bit value; narrowed first, 65537 would pass as port 1.
    if (!parse_number(rest.substr(port_colon + 1), port) || port == 0 || port > 65535) {
      return invalid();
    }
    address.port = static_cast<std::uint16_t>(port);
  }
  if (host.empty()) return invalid();
  address.host = std::string(host);
  return address;
}

AppContext generated_context(EmbeddedAssets assets) {
  const auto& data = context::internal::generated_config();
  AppConfig config;
  config.product_name = std::string(data.product_name);
  config.version = std::string(data.version);
  config.identifier = std::string(data.identifier);
  for (const auto& window_data : data.windows) {
    WindowConfig window;
    window.label = std::string(window_data.label);
    window.url = std::string(window_data.url);
    window.title = std::string(window_data.title);
    window.width = window_data.width;
    window.height = window_data.height;
    // Zero in the generated data means no minimum, so the optional stays empty rather than holding
    // 0.
    if (window_data.min_width > 0) window.min_width = window_data.min_width;
    if (window_data.min_height > 0) window.min_height = window_data.min_height;
    window.center = window_data.center;
    window.decorations = window_data.decorations;
    config.windows.push_back(std::move(window));
  }
  config.frontend_dist = std::string(data.frontend_dist);
  config.dev_url = expect(parse_web_address(data.dev_url));
  config.bundle_icons.assign(data.bundle_icons.begin(), data.bundle_icons.end());
  config.plugins = nlohmann::json::parse(data.plugins_json);

  // The package name is copied from config, so this must come before config is moved into the
  // result.
  PackageInfo package;
  package.name = config.product_name;
  package.version = expect(parse_semver(data.version));
  package.authors = std::string(data.authors);
  package.description = std::string(data.description);
  package.package_name = std::string(data.package_name);

  Icon icon{32, 32, {data.icon_rgba.begin(), data.icon_rgba.end()}};
  // Four bytes for each of 32 x 32 pixels make 4096; other data would not fit the size stated
  // above.
  NYRA_ASSERT(icon.rgba.size() == std::size_t{32} * 32 * 4);

  return AppContext{std::move(config), std::move(package), std::move(icon), std::move(assets),
                    generated_access_tables()};
}

namespace {

class EmbeddedAssetProvider final : public shell::AssetProvider {
 public:
  explicit EmbeddedAssetProvider(EmbeddedAssets assets) : assets_(assets) {}
  // Decompresses anew at each call and returns an owned copy. An unknown path gives nullopt, which
  // is distinct from an asset with no bytes.
  std::optional<std::string> get(std::string_view path) const override {
    const AssetRecord* record = assets_.find(path);
    if (record == nullptr) return std::nullopt;
    const std::vector<std::uint8_t> bytes = decompress_asset(*record);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  EmbeddedAssets assets_;
};

}  // namespace

std::string_view configured_identifier() {
  return context::internal::generated_config().identifier;
}

std::shared_ptr<const shell::AssetProvider> asset_provider(EmbeddedAssets assets) {
  return std::make_shared<EmbeddedAssetProvider>(assets);
}

// Takes the context by value so that it can move from it. Of the access tables only the resolved
// part goes on to the shell; the manifests and scopes end with the parameter. A setting added to
// WindowConfig reaches the shell only if it is copied in the loop below.
shell::Context shell_context(AppContext context) {
  shell::Context out;
  out.identifier = context.config.identifier;
  out.product_name = context.config.product_name;
  out.version = context.config.version;
  for (const WindowConfig& window : context.config.windows) {
    shell::WindowDefinition definition;
    definition.label = window.label;
    definition.url = window.url;
    definition.title = window.title;
    definition.width = window.width;
    definition.height = window.height;
    definition.min_width = window.min_width;
    definition.min_height = window.min_height;
    definition.center = window.center;
    definition.decorations = window.decorations;
    definition.resizable = window.resizable;
    definition.maximizable = window.maximizable;
    definition.minimizable = window.minimizable;
    definition.closable = window.closable;
    definition.visible = window.visible;
    definition.focus = window.focus;
    definition.skip_taskbar = window.skip_taskbar;
    definition.shadow = window.shadow;
    definition.zoom_hotkeys_enabled = window.zoom_hotkeys_enabled;
    out.windows.push_back(std::move(definition));
  }
  if (context.default_window_icon) {
    out.default_window_icon =
        shell::Image{context.default_window_icon->width, context.default_window_icon->height,
                     std::move(context.default_window_icon->rgba)};
  }
  out.assets = asset_provider(context.assets);
  out.access = std::move(context.access.resolved);
  out.plugin_config = std::move(context.config.plugins);
  return out;
}

}  // namespace nyra
