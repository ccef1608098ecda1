// Build-time generator of the application context's tables.
//
//   nyra_context_gen context --version V --config app.json --capability cap.json --icon icon.rgba
//                            --out context_data.cpp MANIFEST.json...
//   nyra_context_gen assets --dist DIR --count N --name FUNCTION --blob FILE --blob-function NAME
//                           --out assets_data.cpp --depfile assets_data.d
//
// `context` resolves the capability against the manifests into the allowed-command table and writes
// the configuration values; `assets` brotli-compresses every file under DIR, requires exactly N of
// them, writes the compressed bytes one after another into the blob FILE (which the build embeds
// as NAME) and the table of paths, places and sizes with a perfect-hash index over the paths (a
// collision fails the build), with the SHA-256 of the shell's bootstrap script as the global script
// hash.
// Any inconsistency in the inputs ends the generator with a message and a failure status.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell/bootstrap.h"
#include "src/context/internal/asset_hash.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "nyra_context_gen: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

json read_json(const fs::path& path) {
  try {
    return json::parse(read_file(path));
  } catch (const json::exception& e) {
    die(path.string() + ": " + e.what());
  }
}

// Writes only when the content changed, so an unchanged input rebuilds nothing downstream.
void write_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ignored;
  if (fs::exists(path, ignored)) {
    if (read_file(path) == content) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) die("cannot write " + path.string());
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", u);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string sv(std::string_view text) {
  return "std::string_view(" + quoted(text) + ", " + std::to_string(text.size()) + ")";
}

std::string bytes_array(const std::string& name, const std::string& bytes) {
  std::string out = "alignas(16) const std::uint8_t " + name + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n  ";
    out += std::to_string(static_cast<unsigned char>(bytes[i])) + ",";
  }
  if (bytes.empty()) out += "0";
  return out + "\n};\n";
}

std::string views_array(const std::string& name, const std::vector<std::string>& items) {
  std::string out = "const std::string_view " + name + "[] = {";
  for (const auto& item : items) out += "\n  " + sv(item) + ",";
  if (items.empty()) out += "{}";
  return out + "\n};\n";
}

std::string span_of(const std::string& name, std::size_t count) {
  return count == 0 ? "{}" : "std::span(" + name + ", " + std::to_string(count) + ")";
}

const std::string& need_string(const json& object, const std::string& key,
                               const std::string& where) {
  if (!object.contains(key) || !object[key].is_string())
    die(where + ": \"" + key + "\" must be text");
  return object[key].get_ref<const std::string&>();
}

// ---- context ----

struct Manifest {
  std::string key;
  std::vector<std::string> commands;
  std::vector<std::string> defaults;
  json extra;  // further permissions with scopes
};

std::string permission_name(const std::string& command) {
  std::string out = command;
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string command_group(const std::string& manifest_key) {
  return manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
}

int generate_context(const std::map<std::string, std::string>& options,
                     const std::vector<std::string>& manifest_files) {
  const json config = read_json(options.at("--config"));
  const json capability = read_json(options.at("--capability"));
  const std::string icon = read_file(options.at("--icon"));
  if (icon.size() != 32 * 32 * 4) die("the 32 px icon must be 4096 bytes of RGBA");

  std::map<std::string, Manifest> manifests;
  for (const auto& file : manifest_files) {
    const json doc = read_json(file);
    Manifest manifest;
    manifest.key = need_string(doc, "key", file);
    manifest.commands = doc.at("commands").get<std::vector<std::string>>();
    manifest.defaults = doc.at("default").get<std::vector<std::string>>();
    manifest.extra = doc.value("permissions", json::array());
    if (std::set<std::string>(manifest.commands.begin(), manifest.commands.end()).size() !=
        manifest.commands.size()) {
      die(file + ": a command is listed twice");
    }
    if (!manifests.emplace(manifest.key, manifest).second)
      die("manifest key twice: " + manifest.key);
  }

  // Permissions of each manifest: allow-/deny- per command plus the listed extras.
  struct Permission {
    std::vector<std::string> allow, deny, urls;
    bool has_scope = false;
  };
  std::map<std::string, std::map<std::string, Permission>> permissions;
  for (const auto& [key, manifest] : manifests) {
    auto& table = permissions[key];
    for (const auto& command : manifest.commands) {
      table["allow-" + permission_name(command)].allow = {command};
      table["deny-" + permission_name(command)].deny = {command};
    }
    for (const auto& extra : manifest.extra) {
      Permission permission;
      permission.has_scope = true;
      for (const auto& value : extra.at("allow")) permission.urls.push_back(value.at("url"));
      if (!table.emplace(extra.at("identifier").get<std::string>(), permission).second) {
        die(key + ": permission twice: " + extra.at("identifier").get<std::string>());
      }
    }
    for (const auto& member : manifest.defaults) {
      if (member.ends_with(":default")) continue;
      if (!table.contains(member)) die(key + ": default set names unknown " + member);
    }
  }

  // Resolve the capability: "<manifest>:<permission>", "<manifest>:default" recursing into sets.
  std::set<std::string> allowed;
  std::function<void(const std::string&, int)> resolve = [&](const std::string& reference,
                                                             int depth) {
    if (depth > 8) die("default sets refer to each other: " + reference);
    const auto colon = reference.rfind(':');
    if (colon == std::string::npos) die("permission without a manifest: " + reference);
    const std::string key = reference.substr(0, colon);
    const std::string name = reference.substr(colon + 1);
    if (!manifests.contains(key)) die("unknown manifest: " + reference);
    if (name == "default") {
      for (const auto& member : manifests.at(key).defaults) {
        resolve(member.ends_with(":default") ? member : key + ":" + member, depth + 1);
      }
      return;
    }
    const auto found = permissions.at(key).find(name);
    if (found == permissions.at(key).end()) die("unknown permission: " + reference);
    if (!found->second.deny.empty()) die("the capability grants no deny permission: " + reference);
    for (const auto& command : found->second.allow) {
      allowed.insert("plugin:" + command_group(key) + "|" + command);
    }
  };
  for (const auto& reference : capability.at("permissions")) resolve(reference, 0);
  if (!capability.value("local", false)) die("the capability must apply to local content");
  const auto windows = capability.at("windows").get<std::vector<std::string>>();

  std::string out =
      "// Generated by nyra_context_gen from config/. Do not edit.\n"
      "#include \"src/context/internal/generated_data.h\"\n\n"
      "namespace nyra::context::internal {\nnamespace {\n\n";
  std::size_t manifest_index = 0;
  std::string manifest_rows;
  for (const auto& [key, manifest] : manifests) {
    const std::string prefix = "m" + std::to_string(manifest_index++);
    out += views_array(prefix + "_default", manifest.defaults);
    std::string rows;
    std::size_t permission_index = 0;
    for (const auto& [name, permission] : permissions.at(key)) {
      const std::string p = prefix + "_p" + std::to_string(permission_index++);
      out += views_array(p + "_allow", permission.allow);
      out += views_array(p + "_deny", permission.deny);
      out += views_array(p + "_urls", permission.urls);
      rows += "  {" + sv(name) + ", " + span_of(p + "_allow", permission.allow.size()) + ", " +
              span_of(p + "_deny", permission.deny.size()) + ", " +
              span_of(p + "_urls", permission.urls.size()) + ", " +
              (permission.has_scope ? "true" : "false") + "},\n";
    }
    const std::size_t count = permissions.at(key).size();
    if (count > 0)
      out += "const PermissionData " + prefix + "_permissions[] = {\n" + rows + "};\n\n";
    manifest_rows += "  {" + sv(key) + ", " +
                     span_of(prefix + "_default", manifest.defaults.size()) + ", " +
                     span_of(prefix + "_permissions", count) + "},\n";
  }
  out += "const ManifestData kManifests[] = {\n" + manifest_rows + "};\n";
  out += views_array("kAllowed", {allowed.begin(), allowed.end()});
  out += views_array("kWindows", windows);

  // Configuration values.
  const auto& app_windows = config.at("app").at("windows");
  std::string window_rows;
  for (const auto& window : app_windows) {
    window_rows += "  {" + sv(window.value("label", "main")) + ", " +
                   sv(window.value("url", "index.html")) + ", " +
                   sv(need_string(window, "title", "window")) + ", " +
                   std::to_string(window.value("width", 800.0)) + ", " +
                   std::to_string(window.value("height", 600.0)) + ", " +
                   std::to_string(window.value("minWidth", 0.0)) + ", " +
                   std::to_string(window.value("minHeight", 0.0)) + ", " +
                   (window.value("center", false) ? "true" : "false") + ", " +
                   (window.value("decorations", true) ? "true" : "false") + "},\n";
  }
  out += "const WindowData kWindowRows[] = {\n" + window_rows + "};\n";
  out +=
      views_array("kBundleIcons", config.at("bundle").at("icon").get<std::vector<std::string>>());
  out += bytes_array("kIcon", icon);
  const json& package = config.at("package");
  out += "\n}  // namespace\n\n";
  out += "const ConfigData& generated_config() {\n  static const ConfigData data{\n";
  out += "    " + sv(need_string(config, "productName", "config")) + ",\n";
  out += "    " + sv(options.at("--version")) + ",\n";
  out += "    " + sv(need_string(config, "identifier", "config")) + ",\n";
  out += "    std::span(kWindowRows),\n";
  out += "    " + sv(need_string(config.at("build"), "frontendDist", "build")) + ",\n";
  out += "    " + sv(need_string(config.at("build"), "devUrl", "build")) + ",\n";
  out += "    std::span(kBundleIcons),\n";
  out += "    " + sv(config.at("plugins").dump()) + ",\n";
  out += "    " + sv(need_string(package, "name", "package")) + ",\n";
  out += "    " + sv(need_string(package, "authors", "package")) + ",\n";
  out += "    " + sv(need_string(package, "description", "package")) + ",\n";
  out += "    std::span(kIcon, 4096),\n  };\n  return data;\n}\n\n";
  out +=
      "const AccessData& generated_access() {\n"
      "  static const AccessData data{std::span(kManifests), " +
      span_of("kAllowed", allowed.size()) + ", " + span_of("kWindows", windows.size()) +
      "};\n  return data;\n}\n\n}  // namespace nyra::context::internal\n";
  write_if_changed(options.at("--out"), out);
  return 0;
}

// ---- assets ----

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

int generate_assets(const std::map<std::string, std::string>& options) {
  if (sodium_init() < 0) die("libsodium did not start");
  const fs::path dist = options.at("--dist");
  const std::size_t count = std::stoul(options.at("--count"));
  std::error_code error;
  if (!fs::is_directory(dist, error)) {
    die(dist.string() + " is not a folder; build the web interface first");
  }
  std::vector<std::string> paths;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) paths.push_back("/" + fs::relative(file, dist).generic_string());
  if (paths.size() != count) {
    die(dist.string() + " holds " + std::to_string(paths.size()) + " files, expected " +
        std::to_string(count));
  }
  if (std::find(paths.begin(), paths.end(), "/index.html") == paths.end()) {
    die(dist.string() + " has no index.html");
  }

  // Perfect hash: the first seed that puts every path in a slot of its own.
  std::size_t slot_count = 1;
  while (slot_count < 2 * paths.size()) slot_count *= 2;
  std::uint64_t seed = 0;
  bool found = false;
  for (; seed < (1u << 20) && !found; ++seed) {
    std::set<std::uint64_t> used;
    found = true;
    for (const auto& path : paths) {
      if (!used.insert(nyra::context::internal::asset_hash(path, seed) & (slot_count - 1)).second) {
        found = false;
        break;
      }
    }
  }
  if (!found) die("no perfect hash over the asset paths (a path collides with another)");
  --seed;
  std::vector<int> slots(slot_count, -1);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    slots[nyra::context::internal::asset_hash(paths[i], seed) & (slot_count - 1)] =
        static_cast<int>(i);
  }

  const std::string name = options.at("--name");
  const std::string blob_function = options.at("--blob-function");
  std::string out = "// Generated by nyra_context_gen from " + dist.generic_string() +
                    ". Do not edit.\n"
                    "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
                    "#include \"src/context/embedded_assets.h\"\n";
  if (options.contains("--include")) out += "#include \"" + options.at("--include") + "\"\n";
  const auto qualifier = blob_function.rfind("::");
  out += "\nnamespace " + blob_function.substr(0, qualifier) +
         " {\nstd::span<const std::uint8_t> " + blob_function.substr(qualifier + 2) +
         "();\n}\n\nnamespace {\n\n";
  std::string blob;
  std::string rows;
  std::string depfile = options.at("--out") + ": " + dist.string() + " ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string data = read_file(files[i]);
    const std::string packed = compress(data);
    rows += "      {" + sv(paths[i]) + ", blob.subspan(" + std::to_string(blob.size()) + ", " +
            std::to_string(packed.size()) + "), " + std::to_string(data.size()) + "},\n";
    blob += packed;
    depfile += files[i].string() + " ";
  }
  std::string slot_rows;
  for (const int slot : slots) slot_rows += std::to_string(slot) + ",";
  out += "const std::int16_t kSlots[] = {" + slot_rows + "};\n";
  // The one script every page runs is the shell's bootstrap, injected at document start.
  const std::vector<std::string> hashes{sha256_source(std::string(nyra::shell::kBootstrapScript))};
  out += views_array("kGlobalHashes", hashes);
  out += "\n}  // namespace\n\n";
  out += "const nyra::AssetTable& " + name +
         "() {\n  static const std::span<const std::uint8_t> blob = " + blob_function +
         "();\n  static const nyra::AssetRecord records[] = {\n" + rows +
         "  };\n  static const nyra::AssetTable table{std::span(records), std::span(kSlots), " +
         std::to_string(seed) + "u, " + span_of("kGlobalHashes", hashes.size()) +
         "};\n  return table;\n}\n";
  write_if_changed(options.at("--blob"), blob);
  write_if_changed(options.at("--out"), out);
  if (options.contains("--depfile")) write_if_changed(options.at("--depfile"), depfile + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: nyra_context_gen context|assets OPTIONS");
  const std::string mode = argv[1];
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) die("missing value of " + arg);
      options[arg] = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  try {
    if (mode == "context") return generate_context(options, positional);
    if (mode == "assets") return generate_assets(options);
  } catch (const std::exception& e) {
    die(std::string("bad input: ") + e.what());
  }
  die("unknown mode " + mode);
}
