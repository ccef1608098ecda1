/*
 * Starts a program detached through posix_spawn and reads this process's own path and arguments
 * from /proc. start_detached collects the child's folder, streams, descriptors and signal state in
 * two spawn objects, which are destroyed once the spawn has returned, whether or not it worked.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>

#include "base/core/named_thread.h"
#include "platform/updater/common/launch.h"

extern char** environ;

namespace nyra::updater {
namespace fs = std::filesystem;

Result<> start_detached(const fs::path& program, const std::vector<std::string>& arguments,
                        const fs::path& working_folder) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // File actions run in the child before the exec, so a relative program path is resolved in
  // working_folder.
  posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  for (const int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handlers keep the child from inheriting signals that this process
  // blocks or ignores.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  // Holds pointers into argv_text, which must therefore not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // The error number is the return value, not errno.
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail("cannot start the installer: " + os_error_text(error));
  return {};
}

Result<fs::path> this_program() {
  std::error_code error;
  auto program = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find this program: " + error.message());
  return program;
}

std::vector<std::string> this_program_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  // The kernel ends each argument with a NUL, so an empty one is kept: "a\0\0b\0" gives a, an
  // empty string and b.
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  if (!arguments.empty()) arguments.erase(arguments.begin());  // the program's own name
  return arguments;
}

std::uint64_t this_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace nyra::updater
