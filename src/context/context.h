// The application context: the whole build-time configuration the shell is built from.
//
// Everything here is a constant of the program, generated at build time from config/ (product,
// window, build and bundle settings, the updater's settings, package information, icon, access
// tables) and from the web build's output (the embedded assets). `generated_context` assembles it
// once, on the start-up thread; afterwards it is only read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"
#include "src/context/access_control.h"
#include "src/context/embedded_assets.h"

namespace nyra {

// A window definition; the members keep the shell's defaults unless the configuration sets them.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool decorations = true;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool skip_taskbar = false;
  bool shadow = true;
  bool incognito = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool zoom_hotkeys_enabled = false;
  bool drag_drop_enabled = true;
  bool transparent = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool content_protected = false;
  bool browser_extensions_enabled = false;
  bool general_autofill_enabled = true;
  bool devtools = false;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
  std::string text() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; fails on anything else.
Result<SemVer> parse_semver(std::string_view text);

struct WebAddress {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string text;
};

// Parses an absolute http(s) address with a host.
Result<WebAddress> parse_web_address(std::string_view text);

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;  // relative to config/
  WebAddress dev_url;
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top down
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::optional<Icon> default_window_icon;
  EmbeddedAssets assets;
  AccessControlTables access;
};

// Builds the context, taking the asset set over. Parsing the built-in texts cannot fail with the
// values the build generates; if it did, that is a fault. Thread: the start-up thread.
AppContext generated_context(EmbeddedAssets assets);

// The configured application identifier, for what needs it before the context is built (the
// shell's folders). Thread: any.
std::string_view configured_identifier();

// The asset set as the shell serves it. Thread: any.
std::shared_ptr<const shell::AssetProvider> asset_provider(EmbeddedAssets assets);

// What the shell is built from, taken from the context.
shell::Context shell_context(AppContext context);

}  // namespace nyra
