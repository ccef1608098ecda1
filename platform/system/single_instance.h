// Per-user named objects of the single-instance guard: the instance lease and the activation
// channel.
//
// Windows names a mutex (the lease: whoever created it first holds it while its handle is open) and
// an auto-reset event (the channel: later starts signal it, the first instance waits on it). The
// Linux implementation (linux/linux_single_instance.h) holds an flock on "{id}-instance.lock" and
// listens on the Unix socket "{id}-activate.sock" in the user's runtime folder; over the socket
// the first instance also answers a later start with a short text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/core/error.h"

namespace nyra::system {

// The first instance's end of the channel. Thread: `wait` on one thread (the listener), `signal`
// from any.
class ActivationChannel {
 public:
  enum class Wait { kSignalled, kTimedOut, kFailed };

  virtual ~ActivationChannel() = default;
  // Waits up to `limit` for an activation or a `signal`. Several activations that arrive before one
  // wait returns count as one.
  virtual Wait wait(std::chrono::milliseconds limit) = 0;
  // Wakes the waiter as an activation would. Fails with the system's text.
  virtual Result<> signal() = 0;
  // What each later start is told when it activates this instance (the browser shell's address).
  // Called before the first `wait`. A channel that cannot carry an answer ignores it.
  virtual void set_answer(std::string answer) { (void)answer; }
};

// The held lease. Released when dropped or by `release`, after which a new start is the first.
class InstanceLease {
 public:
  virtual ~InstanceLease() = default;
  // Gives the lease up now (for an update that restarts the program). Idempotent.
  virtual void release() = 0;
};

struct FirstInstance {
  std::shared_ptr<ActivationChannel> channel;
  std::unique_ptr<InstanceLease> lease;
};

// Another instance holds the lease and has been signalled.
struct OtherInstance {
  std::string answer;  // what it answered; empty when it answered nothing
};

using InstanceClaim = std::variant<FirstInstance, OtherInstance>;

class SingleInstanceObjects {
 public:
  virtual ~SingleInstanceObjects() = default;
  // Claims the lease of `instance_id`, or signals the instance that holds it. Fails with one of
  // "Cannot create instance activation event: {}", "Cannot acquire instance lease: {}" or
  // "Cannot activate existing instance: {}", each with the system's text in place of {}.
  virtual Result<InstanceClaim> claim(std::string_view instance_id) = 0;
};

}  // namespace nyra::system
