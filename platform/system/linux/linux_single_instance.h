// The single-instance objects on Linux: an flock lease and a Unix-socket activation channel.
//
// Both live in $XDG_RUNTIME_DIR, or, without it, in a 0700 folder of our own in the user's cache
// folder ($XDG_CACHE_HOME, else $HOME/.cache). The lease is taken before the socket is bound; a
// start that finds the lease held connects to the socket, retrying for a short bounded time while
// the first instance may still be binding it, and reads the text the first instance answers
// (`ActivationChannel::set_answer`) until it closes the connection. Nothing is opened through a
// symbolic link, a socket left by a crashed instance is removed by the next first instance, and a
// connection from another user is not counted.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/system/linux/linux_known_folders.h"
#include "platform/system/single_instance.h"

namespace nyra::system {

struct LinuxSingleInstanceOptions {
  EnvLookup env;  // empty: the process environment
  // How long a second start keeps trying to reach the holder's socket.
  std::chrono::milliseconds connect_patience{2000};
  // How long it waits, once connected, for the holder's answer. A holder whose listener runs
  // answers at once; one whose listener has ended never does.
  std::chrono::milliseconds answer_patience{2000};
};

std::unique_ptr<SingleInstanceObjects> make_linux_single_instance(
    LinuxSingleInstanceOptions options = {});

// The folder the objects live in for `env` (created as needed for the cache fallback), or the
// reason it cannot be used.
Result<std::filesystem::path> single_instance_folder(const EnvLookup& env,
                                                     std::string_view instance_id);

}  // namespace nyra::system
