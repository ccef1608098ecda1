// A PulseAudio of one test's own, in a fresh runtime folder and reached only through `address()`,
// so the user's sound server and configuration are left alone; the devices a test needs are loaded
// into it with pactl, and pacat and parec play into and record from them. Everything it starts ends
// by process id with the object, also as root (CI).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/scratch_folder.h"

namespace nyra::audio::pulse::testing {

class PrivateSoundServer {
 public:
  PrivateSoundServer();
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // Starts the server, also again after `kill` at the same address; false with its log on standard
  // error when it does not answer within 20 s.
  bool start();
  // Ends the server at once, as a crash would, and the players and recorders with it.
  void kill();
  // Holds the server still (SIGSTOP) or lets it go on (SIGCONT), as a machine too busy to run it
  // would: its devices neither read nor answer meanwhile.
  void pause();
  void resume();
  // "unix:<folder>/native", for `PulseOptions::server`.
  const std::string& address() const { return address_; }

  // pactl on this server; its standard output, or nothing when it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& args);
  // A null sink at 48 kHz float: its module index.
  std::optional<std::uint32_t> null_sink(const std::string& name, const std::string& description,
                                         int channels);
  // A plain capture device remapped from a sink's monitor: its module index.
  std::optional<std::uint32_t> remapped_source(const std::string& name,
                                               const std::string& description,
                                               const std::string& sink, int channels);
  bool unload(std::uint32_t module);
  // pacat plays `samples` (interleaved float, 48 kHz) into `sink` once.
  bool play(const std::string& sink, std::span<const float> samples, int channels);
  // parec records `source` as float at 48 kHz into a file; `recorded` reads what it holds so far.
  bool record(const std::string& source, int channels);
  std::vector<float> recorded() const;

 private:
  // Starts `args` with standard input, output and error from and to files (empty: inherited), with
  // `env`'s variables ("NAME=value") in place of the environment's.
  pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& in,
              const std::filesystem::path& out, const std::filesystem::path& err,
              const std::vector<std::string>& env);
  bool answers();

  nyra::testing::ScratchFolder folder_;
  std::string address_;
  pid_t server_ = -1;
  std::vector<pid_t> clients_;  // players and recorders
  int files_ = 0;               // names the files handed to clients
};

}  // namespace nyra::audio::pulse::testing
