/*
 * Runs a PulseAudio daemon as a child process inside a scratch folder and drives it with the
 * command-line tools pactl, pacat and parec. Each process is started by `spawn`, which returns a
 * process id that has to be waited for later. pactl runs to its end within the call, while the ids
 * of players and recorders are kept in `clients_` until `kill` ends and reaps them. Sound passes
 * through files in the folder: `play` writes one for pacat to read, and parec fills the one that
 * `recorded` reads. `start` has to succeed before the tools can reach the server.
 */
#include "platform/audio/pulse/testing/private_sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "testing/eventually.h"

extern char** environ;

namespace nyra::audio::pulse::testing {

namespace {

constexpr std::chrono::seconds kReadyLimit{20};

// A file that cannot be opened reads as an empty string, so `recorded` gives no samples when parec
// has not made its file yet.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Blocks until the process ends. Death by a signal gives -1, as a failed wait does, so a caller
// that compares with 0 takes both as failure.
int wait_for(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// `folder_` is declared before `address_` and so exists when the address is built from it. The
// address stays the same through `kill` and a new `start`.
PrivateSoundServer::PrivateSoundServer() : address_("unix:" + (folder_ / "native").string()) {}

PrivateSoundServer::~PrivateSoundServer() { kill(); }

pid_t PrivateSoundServer::spawn(const std::vector<std::string>& args,
                                const std::filesystem::path& in, const std::filesystem::path& out,
                                const std::filesystem::path& err,
                                const std::vector<std::string>& env) {
  // argv needs writable strings. The pointers go into `words`, which must not grow or shrink once
  // they are taken.
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The environment with `env`'s names replaced.
  std::vector<std::string> variables = env;
  // The name is compared with its "=", so "HOME=" replaces HOME but leaves a variable such as
  // HOMEPAGE alone. An entry without "=" gives an empty name, which any string starts with, so it
  // is dropped as soon as `env` holds something.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const auto& own : env) replaced = replaced || own.starts_with(name);
    if (!replaced) variables.emplace_back(text);
  }
  // Pointers are taken only now that `variables` is complete, since a growing vector would move
  // its strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Sharing one descriptor keeps a single file offset. Opening the same file twice would let
  // output and errors overwrite each other. The actions run in the order added, so descriptor 1
  // already points to the file here.
  if (err == out && !out.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (!err.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, and 0 means that `pid` is set.
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

bool PrivateSoundServer::start() {
  const auto folder = folder_.path().string();
  // Nothing of the user's own: runtime, state and configuration files all in the folder.
  const std::vector<std::string> env = {"PULSE_RUNTIME_PATH=" + folder,
                                        "PULSE_STATE_PATH=" + folder, "PULSE_CONFIG_PATH=" + folder,
                                        "HOME=" + folder};
  // `--daemonize=no` keeps the server in the very process started here, so `server_` is the id
  // that signals and waitpid need. `-n` leaves out the default start-up script, and the idle time
  // of -1 keeps the server from ending while nobody is connected.
  server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                   "--disallow-exit=yes", "--log-target=stderr", "-L",
                   "module-native-protocol-unix auth-anonymous=1 socket=" + folder + "/native"},
                  {}, folder_ / "server.log", folder_ / "server.log", env);
  if (server_ < 0) return false;
  const bool ready = nyra::testing::eventually(
      [&] {
        int status = 0;
        // This reaps a server that ended early. Its id may then be used by another process, so it
        // is forgotten at once and `kill` cannot signal a stranger.
        if (::waitpid(server_, &status, WNOHANG) == server_) {
          server_ = -1;
          return true;  // ended: no use waiting
        }
        return answers();
      },
      kReadyLimit);
  // `ready` is also true when the server ended, hence the look at `server_`. A server that runs
  // without answering stays in `server_` for `kill` or the destructor to end.
  if (!ready || server_ < 0 || !answers()) {
    std::cerr << "the private sound server did not answer:\n"
              << read_text(folder_ / "server.log") << "\n";
    return false;
  }
  return true;
}

// The cheap look for the socket comes first, so that no pactl process is started while the server
// is still setting up.
bool PrivateSoundServer::answers() {
  return std::filesystem::exists(folder_ / "native") && pactl({"info"}).has_value();
}

// SIGKILL also ends a server held by `pause`. Each process is waited for, so no zombie stays
// behind. Clearing the ids makes a second call, such as the destructor's, harmless.
void PrivateSoundServer::kill() {
  for (pid_t pid : clients_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  clients_.clear();
  if (server_ > 0) {
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
    server_ = -1;
  }
  // `answers` takes the socket file as the first sign of life, so a leftover one would mislead the
  // next `start`. A file that is not there is no error.
  std::error_code ignored;
  std::filesystem::remove(folder_ / "native", ignored);  // a killed server leaves its socket
}

void PrivateSoundServer::pause() {
  if (server_ > 0) ::kill(server_, SIGSTOP);
}

void PrivateSoundServer::resume() {
  if (server_ > 0) ::kill(server_, SIGCONT);
}

std::optional<std::string> PrivateSoundServer::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"pactl", "-s", address_};
  command.insert(command.end(), args.begin(), args.end());
  // Each call reuses this file, which `spawn` truncates. It is read after the tool has ended, so
  // it holds the output of this call alone.
  const auto out = folder_ / "pactl.out";
  const pid_t pid = spawn(command, {}, out, "/dev/null", {"HOME=" + folder_.path().string()});
  if (pid < 0 || wait_for(pid) != 0) return std::nullopt;
  return read_text(out);
}

std::optional<std::uint32_t> PrivateSoundServer::null_sink(const std::string& name,
                                                           const std::string& description,
                                                           int channels) {
  // The outer quotes keep the property list one module argument and the inner ones keep a
  // description with spaces one value, so the description itself must hold no quotes.
  auto index = pactl({"load-module", "module-null-sink", "sink_name=" + name,
                      "sink_properties=\"device.description='" + description + "'\"", "rate=48000",
                      "channels=" + std::to_string(channels), "format=float32le"});
  if (!index) return std::nullopt;
  // pactl prints the index of the new module, and stoul stops at the line end: "23\n" gives 23.
  return static_cast<std::uint32_t>(std::stoul(*index));
}

std::optional<std::uint32_t> PrivateSoundServer::remapped_source(const std::string& name,
                                                                 const std::string& description,
                                                                 const std::string& sink,
                                                                 int channels) {
  // PulseAudio names the monitor of a sink after it with ".monitor" added, so the sink has to be
  // loaded first.
  auto index = pactl({"load-module", "module-remap-source", "source_name=" + name,
                      "master=" + sink + ".monitor",
                      "source_properties=\"device.description='" + description + "'\"",
                      "channels=" + std::to_string(channels)});
  if (!index) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(*index));
}

bool PrivateSoundServer::unload(std::uint32_t module) {
  return pactl({"unload-module", std::to_string(module)}).has_value();
}

bool PrivateSoundServer::play(const std::string& sink, std::span<const float> samples,
                              int channels) {
  // Numbered files let several players run at once without one overwriting what another still
  // reads.
  const auto file = folder_ / ("play-" + std::to_string(files_++) + ".raw");
  {
    // The inner block closes the file before pacat starts, so the whole signal is on disk and the
    // caller's `samples` are no longer needed.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size_bytes()));
    if (!out) return false;
  }
  const pid_t pid =
      spawn({"pacat", "--playback", "-s", address_, "-d", sink, "--raw", "--format=float32le",
             "--rate=48000", "--channels=" + std::to_string(channels)},
            file, {}, "/dev/null", {"HOME=" + folder_.path().string()});
  if (pid < 0) return false;
  clients_.push_back(pid);
  return true;
}

bool PrivateSoundServer::record(const std::string& source, int channels) {
  // There is one recording file per server, and starting another recording truncates it. The short
  // latency makes parec hand on sound in small pieces, so `recorded` follows closely.
  const pid_t pid =
      spawn({"parec", "-s", address_, "-d", source, "--raw", "--format=float32le", "--rate=48000",
             "--channels=" + std::to_string(channels), "--latency-msec=10"},
            {}, folder_ / "recorded.raw", "/dev/null", {"HOME=" + folder_.path().string()});
  if (pid < 0) return false;
  clients_.push_back(pid);
  return true;
}

std::vector<float> PrivateSoundServer::recorded() const {
  const std::string bytes = read_text(folder_ / "recorded.raw");
  // A sample that is only partly written is left out: 10 bytes give 2 samples. Copying the bytes
  // avoids reading floats from a string that need not be aligned for them.
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace nyra::audio::pulse::testing
