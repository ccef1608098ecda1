// The application's self-updater: asks the update service whether a newer version exists, downloads
// the package with progress, verifies its minisign signature and starts its installer.
//
// The commands in src/updates reach it only through this header. Failures are plain `Error`s whose
// texts are the updater's own: callers replace them with their own sentences, so none of them is
// meant for the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/error.h"

namespace nyra::updater {

// The configuration the updater is built from: the context's "updater" section and the running
// version.
struct UpdaterSettings {
  std::vector<std::string>
      endpoints;                // one address; "{{target}}", "{{arch}}", "{{current_version}}"
  std::string pubkey;           // Base64 of a minisign public-key file
  std::string current_version;  // semantic version of the running program
};

// An update the service offered, newer than the running version.
struct UpdateDescription {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // where the package is downloaded from
  std::string signature;  // Base64 of the package's minisign signature file
};

// Called once per received chunk, before the chunk is stored: its length in bytes and the length
// the server announced (Content-Length as plain decimal digits), if any.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// How a successful installation goes on.
enum class InstallEnd {
  // The installer runs detached; it starts the program again once this process has ended, so the
  // caller ends the process now with status 0.
  kInstallerStarted,
  // The new version is in place and nothing runs it: the caller restarts the program.
  kRestartNeeded,
};

struct InstallHooks {
  // Runs right before the installer (or nothing) is started, after the package verified.
  std::function<void()> before_launch;
};

class Updater {
 public:
  virtual ~Updater() = default;

  // Asks the update service. No value: no newer version. Thread: any; blocks on the network.
  virtual Result<std::optional<UpdateDescription>> check() = 0;

  // Downloads the package of `update`, verifies it with the configured key and starts its
  // installer. Nothing is installed or started when any step fails. Thread: any; blocks.
  virtual Result<InstallEnd> download_and_install(const UpdateDescription& update,
                                                  const ChunkCallback& on_chunk,
                                                  const InstallHooks& hooks) = 0;
};

// Builds updaters from the configuration: what the shell's updater plugin holds.
class UpdaterFactory {
 public:
  virtual ~UpdaterFactory() = default;
  // Fails when the settings cannot make an updater (no https endpoint, a key that is not a minisign
  // Ed25519 public key).
  virtual Result<std::unique_ptr<Updater>> make(const UpdaterSettings& settings) const = 0;

  // Starts this program again, detached, with the arguments it was started with. Thread: any.
  virtual Result<> start_program_again() const = 0;
};

}  // namespace nyra::updater
