/*
 * Builds the simulated computer that the installer tests run against, and lets them damage the
 * package and look at what a run left behind. The constructor first fills the package folder, then
 * creates the simulated audio system and machine, and last wires `host` from them. `host` and the
 * rig share these objects through shared pointers, so a change made through `files`, `signatures`
 * or `machine` reaches the code under test.
 */
#include "src/driver_installer/testing/driver_rig.h"

#include <fstream>
#include <sstream>

#include "src/driver_installer/installer_run.h"
#include "src/driver_installer/manifest.h"

namespace nyra::driver_installer::testing {

namespace {
class RigFolders final : public system::KnownFolders {
 public:
  RigFolders(std::filesystem::path local, std::filesystem::path temp)
      : local_(std::move(local)), temp_(std::move(temp)) {}
  Result<std::filesystem::path> local_app_data() const override { return local_; }
  Result<std::filesystem::path> temp_folder() const override { return temp_; }

 private:
  std::filesystem::path local_;
  std::filesystem::path temp_;
};

}  // namespace

// Walks the manifest in its own order and keeps the digest of each file that `kSignedFiles` names;
// other package files add nothing.
std::vector<std::string> signed_package_digests() {
  std::vector<std::string> digests;
  for (const PackageFile& entry : parse_pinned_manifest().files) {
    for (std::string_view name : kSignedFiles) {
      if (entry.file == name) digests.push_back(entry.sha256);
    }
  }
  return digests;
}

DriverRig::DriverRig() {
  std::filesystem::create_directories(package);
  std::filesystem::create_directories(temp);
  for (const auto& entry : std::filesystem::directory_iterator(NYRA_TEST_PACKAGE_DIR)) {
#ifdef _WIN32
    // Links need a privilege on Windows (and Wine makes none): the rig copies.
    std::filesystem::copy_file(entry.path(), package / entry.path().filename());
#else
    std::filesystem::create_symlink(entry.path(), package / entry.path().filename());
#endif
  }
  audio::sim::SimConfig config = audio::sim::default_sim_config();
  std::erase_if(config.endpoints, [](const audio::sim::EndpointSpec& e) {
    return e.id == audio::sim::kCableInputId || e.id == audio::sim::kCableOutputId;
  });
  audio = *audio::sim::SimAudioSystem::create(std::move(config),
                                              std::make_shared<audio::sim::ManualClock>());
  machine.attach_to_audio(*audio);
  services = machine.service_registry();
  files = std::make_shared<system::sim::FaultyPrivateFiles>();
  signatures = std::make_shared<system::sim::DigestListChecker>(signed_package_digests());

  // The folders are captured by value, so a copy of `host` on another thread does not refer back
  // to the rig's fields.
  host.local_data_folder = [folder = data] { return Result<std::filesystem::path>(folder); };
  host.resource_folder = [folder = resources] { return Result<std::filesystem::path>(folder); };
  host.boot = machine.boot_identity();
  host.audio = audio;
  host.services = services;
  // `data` is scratch/data/app.orvalis.nc, so its parent, scratch/data, plays the local
  // application data folder.
  host.known_folders = std::make_shared<RigFolders>(data.parent_path(), temp);
  host.private_files = files;
  host.signatures = signatures;
  host.launcher = machine.launcher();
}

void DriverRig::replace_package_file(std::string_view name, std::string_view bytes) const {
  const auto path = package / std::string(name);
  // The entry may be a link: writing without removing it first would follow the link and overwrite
  // the shared fixture.
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

void DriverRig::remove_package_file(std::string_view name) const {
  std::filesystem::remove(package / std::string(name));
}

std::vector<std::filesystem::path> DriverRig::staging_leftovers() const {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(temp)) {
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    if (entry.path().filename().string().rfind("NyraNC-VBCABLE-", 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

std::string DriverRig::read_pending() const {
  std::ifstream in(pending, std::ios::binary);
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace nyra::driver_installer::testing
