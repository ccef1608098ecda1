/*
 * Makes a virtual microphone on the running sound server: a null sink that programs play into, and
 * a capture source remapped from that sink's monitor. make_cable loads whichever of the two is
 * missing, then writes a startup file, in PipeWire's or PulseAudio's format by the server's name,
 * that loads both again. The live and the persisted cable share the same argument strings, so the
 * names looked up later match what a restarted server creates.
 */
#include "platform/audio/pulse/pulse_cable.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/audio/pulse/internal/pulse_connection.h"

namespace nyra::audio::pulse {

namespace {

// In the PulseAudio script this line is also the test for "already appended": with a different
// text, scripts written earlier would get the modules a second time.
constexpr const char* kMarker = "# Nyra NC virtual microphone";

// The description stands in single quotes inside the double-quoted property list, so a name with
// spaces stays one value.
std::string sink_arguments() {
  return std::string("sink_name=") + kCableSinkName + " sink_properties=\"device.description='" +
         kMadeCableInputName + "'\" rate=48000 channels=2 format=float32le";
}

// The master is the null sink's monitor, so the sink has to be loaded before this source.
std::string source_arguments() {
  return std::string("source_name=") + kCableSourceName + " master=" + kCableSinkName +
         ".monitor source_properties=\"device.description='" + kMadeCableOutputName + "'\"";
}

// SPA-JSON string contents: quotes and backslashes escaped.
std::string spa_quoted(const std::string& text) {
  // The module arguments contain double quotes themselves; unescaped, the first would end the
  // string. For example, a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<> write_file(const std::filesystem::path& path, const std::string& text, bool append) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("Cannot create " + path.parent_path().string() + ": " + ec.message());
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
  // Closing flushes the buffered text, so a failure at that point still shows in the check below.
  out.close();
  if (!out) return fail("Cannot write " + path.string());
  return {};
}

// The file is rewritten whole on each call, so repeated calls leave one copy of the commands.
Result<> persist_for_pipewire(const std::filesystem::path& config_home) {
  std::string text = std::string(kMarker) + ": loaded by pipewire-pulse at its start.\n";
  text += "pulse.cmd = [\n";
  text += "  { cmd = \"load-module\" args = " + spa_quoted("module-null-sink " + sink_arguments()) +
          " flags = [ \"nofail\" ] }\n";
  text += "  { cmd = \"load-module\" args = " +
          spa_quoted("module-remap-source " + source_arguments()) + " flags = [ \"nofail\" ] }\n";
  text += "]\n";
  return write_file(config_home / kPipeWireSnippet, text, false);
}

// PulseAudio reads the user's files from PULSE_CONFIG_PATH instead where that is set (a server run
// for one purpose, such as ./run's private one, names a folder of its own), so the cable is
// written where the server that runs it will look, never into the desktop server's folder.
std::filesystem::path pulseaudio_script(const std::filesystem::path& config_home) {
  if (const char* own = std::getenv("PULSE_CONFIG_PATH"); own != nullptr && own[0] != '\0') {
    return std::filesystem::path(own) / std::filesystem::path(kPulseAudioScript).filename();
  }
  return config_home / kPulseAudioScript;
}

// A user's default.pa replaces the system's, so a new one includes the system's first; an existing
// one gets the two lines appended once.
Result<> persist_for_pulseaudio(const std::filesystem::path& config_home) {
  const std::filesystem::path path = pulseaudio_script(config_home);
  std::string existing;
  // A missing script leaves the text empty and is then handled like an empty one.
  if (std::ifstream in(path); in) {
    std::stringstream read;
    read << in.rdbuf();
    existing = read.str();
  }
  if (existing.find(kMarker) != std::string::npos) return {};
  std::string text;
  if (existing.empty()) text += ".include /etc/pulse/default.pa\n";
  // The leading newline keeps the marker off an existing last line that has no line end. After
  // .nofail, a module that cannot load does not stop the script.
  text += std::string("\n") + kMarker + "\n.nofail\n";
  text += "load-module module-null-sink " + sink_arguments() + "\n";
  text += "load-module module-remap-source " + source_arguments() + "\n";
  return write_file(path, text, !existing.empty());
}

constexpr const char* kNoServer =
    "No sound server answers (PulseAudio or PipeWire): the virtual microphone cannot be created.";

}  // namespace

std::filesystem::path user_config_home() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] != '\0') {
    return config;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".config";
  }
  // With neither variable set the path is empty, which make_cable reports as an error.
  return {};
}

PulseCableMaker::PulseCableMaker(PulseOptions options, std::filesystem::path config_home)
    : options_(std::move(options)), config_home_(std::move(config_home)) {}

// Can be repeated: devices already present are kept, and the startup file is handled even then. If
// only persisting fails, the loaded modules stay, so the next call finds both, tries the file
// again and returns kReused.
Result<CableMade> PulseCableMaker::make_cable() {
  auto connection =
      Connection::open(options_.server, options_.client_name, options_.connect_timeout);
  if (!connection) return fail(kNoServer);
  bool sink = false;
  bool source = false;
  std::string server;
  {
    // Held across the device list, both loads and the name query; the scope ends before any file
    // is written.
    LoopLock lock(**connection);
    auto devices = (*connection)->devices();
    if (!devices) return fail(kNoServer);
    for (const DeviceInfo& device : *devices) {
      sink = sink || (device.flow == DataFlow::kRender && device.name == kCableSinkName);
      source = source || (device.flow == DataFlow::kCapture && device.name == kCableSourceName);
    }
    if (!sink && !(*connection)->load_module("module-null-sink", sink_arguments())) {
      return fail("The sound server refused to create \"" + std::string(kMadeCableInputName) +
                  "\".");
    }
    if (!source && !(*connection)->load_module("module-remap-source", source_arguments())) {
      return fail("The sound server refused to create \"" + std::string(kMadeCableOutputName) +
                  "\".");
    }
    auto name = (*connection)->server_name();
    if (!name) return fail(kNoServer);
    server = *name;
  }
  if (config_home_.empty()) return fail("No configuration folder ($HOME is not set).");
  // pipewire-pulse names itself "PulseAudio (on PipeWire …)".
  const bool pipewire = server.find("PipeWire") != std::string::npos;
  auto persisted =
      pipewire ? persist_for_pipewire(config_home_) : persist_for_pulseaudio(config_home_);
  if (!persisted) return std::unexpected(persisted.error());
  // Both flags still tell what was found before loading, so a cable with just one half present
  // counts as kCreated.
  return sink && source ? CableMade::kReused : CableMade::kCreated;
}

}  // namespace nyra::audio::pulse
