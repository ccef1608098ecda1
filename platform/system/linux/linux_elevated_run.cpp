/*
 * Starts one program, waits for it and turns the result into an ElevatedRun. The launcher builds
 * the command line with or without a helper, spawns it, then maps the wait status to a kind. The
 * helper is fixed when the launcher is made; find_pkexec can supply it by searching PATH.
 */
#include "platform/system/linux/linux_elevated_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace nyra::system {
namespace {

constexpr int kHelperDeclined = 126;
constexpr int kHelperFailed = 127;

class LinuxElevatedLauncher final : public ElevatedLauncher {
 public:
  explicit LinuxElevatedLauncher(std::optional<std::filesystem::path> helper)
      : helper_(std::move(helper)) {}

  ElevatedRun run_elevated(const std::filesystem::path& program,
                           const std::filesystem::path& working_folder) const override {
    std::vector<std::string> args;
    if (helper_) {
      args = {helper_->string(), "/usr/bin/env", "--chdir=" + working_folder.string(),
              program.string()};
    } else {
      args = {program.string()};
    }
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn is
    // done.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder changes in the child alone. A folder that cannot be entered makes posix_spawn
    // fail, which ends as kNotStarted.
    posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {ElevatedRun::Kind::kNotStarted, 0};

    int status = 0;
    pid_t waited = 0;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A program killed by a signal has no exit code, so it counts as lost.
    if (waited != pid || !WIFEXITED(status)) return {ElevatedRun::Kind::kLost, 0};
    const int code = WEXITSTATUS(status);
    // Only a helper gives 126 and 127 their special meaning: a program started directly that ends
    // with 126 is reported as kExited with 126.
    if (helper_ && code == kHelperDeclined) return {ElevatedRun::Kind::kDeclined, 0};
    if (helper_ && code == kHelperFailed) return {ElevatedRun::Kind::kNotStarted, 0};
    return {ElevatedRun::Kind::kExited, static_cast<std::uint32_t>(code)};
  }

 private:
  std::optional<std::filesystem::path> helper_;
};

}  // namespace

std::optional<std::filesystem::path> find_pkexec() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Empty and relative entries are skipped, so the result does not depend on the current folder.
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / "pkexec";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::unique_ptr<ElevatedLauncher> make_linux_elevated_launcher(
    std::optional<std::filesystem::path> helper) {
  return std::make_unique<LinuxElevatedLauncher>(std::move(helper));
}

}  // namespace nyra::system
