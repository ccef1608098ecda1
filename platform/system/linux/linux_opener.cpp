/*
 * Opens an address by starting another program and judging its early exit status. open_url picks
 * the program line, from the settings routes or the general handler, finds the executable, and
 * hands both to run_detached. That function forks twice, so a handler that keeps running stays
 * behind without being a child of this process, while one that fails quickly is still reported.
 */
#include "platform/system/linux/linux_opener.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

extern char** environ;

namespace nyra::system {
namespace {

constexpr std::string_view kSettingsScheme = "ms-settings:";
// The status a child gives when exec fails, the same value shells use for a command they cannot
// find. open_url turns it into "could not be started".
constexpr int kExecFailed = 127;

std::optional<std::string> find_program(const std::string& program) {
  // A name with a slash is taken as a path and never searched for on PATH.
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The monotonic clock does not jump when the time of day is set, so the waiting time stays as
// configured.
long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Runs the program through an intermediate child that waits at most `settle` for it and exits with
// its status, or with 0 when it is still running; the program then belongs to init, so nothing is
// left for this process to reap. Between fork and exec only async-signal-safe calls run. Answers
// the exit status.
Result<int> run_detached(const std::string& path, const ProgramLine& line,
                         std::chrono::milliseconds settle) {
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers lead into line, which execve does not modify.
  std::vector<char*> argv;
  for (const auto& word : line) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const long long settle_ms = settle.count();
  // The handler outlives this call: it gets no end of our pipes, so whoever reads our output is
  // not kept waiting for a browser to close.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return fail("Cannot start " + line.front() + ".");

  const pid_t child = ::fork();
  if (child < 0) {
    ::close(null_fd);
    return fail("Cannot start " + line.front() + ".");
  }
  if (child == 0) {
    // The second fork lets the middle process end while the program runs on.
    const pid_t program = ::fork();
    if (program < 0) ::_exit(kExecFailed);
    if (program == 0) {
      // dup2 leaves the copies without the close-on-exec flag, so 0 to 2 stay open in the program
      // while close_range closes everything above them, null_fd included.
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
      ::close_range(3, ~0U, 0);
      ::execve(path.c_str(), argv.data(), environ);
      ::_exit(kExecFailed);
    }
    const long long until = monotonic_ms() + settle_ms;
    for (;;) {
      int status = 0;
      // WNOHANG makes this return 0 at once while the program is still running.
      const pid_t done = ::waitpid(program, &status, WNOHANG);
      if (done == program) {
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      if (done < 0 && errno != EINTR) ::_exit(0);
      // Tested after the wait, so a program that has already ended is noticed even with a settle
      // time of 0.
      if (monotonic_ms() >= until) ::_exit(0);
      // Five milliseconds between looks: with a settle time of 2000 that is at most about 400
      // rounds.
      const timespec pause{0, 5 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  ::close(null_fd);
  int status = 0;
  // Waits for the middle process only, so this takes about the settle time at the longest.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail("Cannot start " + line.front() + ".");
  }
  // A signal is folded into the status as shells do: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class LinuxOpener final : public Opener {
 public:
  explicit LinuxOpener(LinuxOpenerConfig config) : config_(std::move(config)) {}

  Result<> open_url(std::string_view address) const override {
    const std::string target(address);
    ProgramLine line;
    std::optional<std::string> path;
    if (address.starts_with(kSettingsScheme)) {
      for (const auto& route : config_.settings) {
        // The whole address must match; a longer one with the same beginning finds no route.
        if (route.address != address) continue;
        for (const auto& candidate : route.candidates) {
          if (candidate.empty()) continue;
          if ((path = find_program(candidate.front()))) {
            // The line keeps the name as configured, which becomes argv[0], while path holds the
            // executable that was found.
            line = candidate;
            break;
          }
        }
      }
      if (!path) return fail("Cannot open " + target + ": no program for this page is installed.");
    } else {
      path = find_program(config_.program);
      if (!path)
        return fail("Cannot open " + target + ": " + config_.program + " is not installed.");
      line = {config_.program, target};
    }
    auto status = run_detached(*path, line, config_.settle);
    if (!status) return std::unexpected(status.error());
    if (*status == kExecFailed)
      return fail("Cannot open " + target + ": " + line.front() + " could not be started.");
    // A program still running after the settle time has arrived here as 0 and counts as opened.
    if (*status != 0) {
      return fail("Cannot open " + target + ": " + line.front() + " ended with status " +
                  std::to_string(*status) + ".");
    }
    return {};
  }

 private:
  LinuxOpenerConfig config_;
};

}  // namespace

std::vector<SettingsRoute> LinuxOpenerConfig::default_settings_routes() {
  return {
      {"ms-settings:sound",
       {{"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}, {"pavucontrol"}}},
      {"ms-settings:privacy-microphone", {{"gnome-control-center", "microphone"}}},
  };
}

std::unique_ptr<Opener> make_linux_opener(LinuxOpenerConfig config) {
  return std::make_unique<LinuxOpener>(std::move(config));
}

}  // namespace nyra::system
