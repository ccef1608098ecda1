/*
 * Answers the two folder questions from environment variables, with fallbacks when they give no
 * absolute path. Lookups go through the EnvLookup given at construction and are made anew on each
 * call, so a changed variable shows in the next answer.
 */
#include "platform/system/linux/linux_known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nyra::system {
namespace {

// An absolute path from the variable, or nothing (unset, empty or relative values are ignored, as
// the XDG rules ask).
std::optional<std::filesystem::path> absolute_from(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and only the null result tells that
  // apart.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer, so the path has to copy the text before returning.
  return std::filesystem::path(found->pw_dir);
}

class LinuxKnownFolders final : public KnownFolders {
 public:
  explicit LinuxKnownFolders(EnvLookup env) : env_(std::move(env)) {}

  Result<std::filesystem::path> local_app_data() const override {
    if (auto data_home = absolute_from(env_, "XDG_DATA_HOME")) return *data_home;
    auto home = absolute_from(env_, "HOME");
    if (!home) home = account_home();
    if (!home) return fail("The home folder cannot be determined.");
    return *home / ".local" / "share";
  }

  Result<std::filesystem::path> temp_folder() const override {
    if (auto tmp = absolute_from(env_, "TMPDIR")) return *tmp;
    return std::filesystem::path("/tmp");
  }

 private:
  EnvLookup env_;
};

}  // namespace

std::unique_ptr<KnownFolders> make_linux_known_folders(EnvLookup env) {
  // An empty function would throw when called, so the process environment takes its place.
  if (!env) env = [](const char* name) -> const char* { return std::getenv(name); };
  return std::make_unique<LinuxKnownFolders>(std::move(env));
}

}  // namespace nyra::system
