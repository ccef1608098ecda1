/*
 * Lets a test stop the program at chosen points: at selected audio calls, through a wrapper around
 * the real audio system, and at start-up, through a FIFO. The "audio-hold" operation marks a kind
 * of call, and the wrapper then blocks the threads that make it; "audio-held" tells how many are
 * blocked. Both sides meet in one `Holds` object, whose mutex guards the set of held kinds and the
 * count.
 */
#include "src/lib/testing/process_holds.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "base/core/error.h"
#include "base/core/fault.h"
#include "base/core/named_thread.h"

namespace nyra::testing {

namespace {

using shell::Json;

enum class AudioCall { kJoinApartment, kCreateEnumerator, kCreateEvent, kRegisterAudioThread };

// These names are the values accepted in a request's "call"; a new kind needs an entry here, a
// line in the error text of `audio_call` and a `pass` in the wrapper.
constexpr std::array<std::pair<std::string_view, AudioCall>, 4> kAudioCalls = {{
    {"join_apartment", AudioCall::kJoinApartment},
    {"create_enumerator", AudioCall::kCreateEnumerator},
    {"create_event", AudioCall::kCreateEvent},
    {"register_audio_thread", AudioCall::kRegisterAudioThread},
}};

// Calls of a held kind wait here until the process ends.
class Holds {
 public:
  // Only calls that reach `pass` afterwards are stopped; one already past it goes on. Holding a
  // kind twice changes nothing, and there is no release.
  void hold(AudioCall call) {
    std::lock_guard lock(mutex_);
    held_.insert(call);
  }

  // The count only grows, because a blocked call does not come back.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  void pass(AudioCall call) {
    std::unique_lock lock(mutex_);
    if (!held_.contains(call)) return;
    // Counted under the same lock that the wait gives up, so once a test reads 1 here, the call
    // has reached its wait.
    ++waiting_;
    // The predicate stays false, so a spurious wake-up goes straight back to waiting.
    never_.wait(lock, [] { return false; });  // gives the lock back while it waits
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable never_;
  std::set<AudioCall> held_;
  int waiting_ = 0;
};

// Forwards to the wrapped system, passing the four holdable calls through `Holds` first. A held
// call therefore never reaches the real system. Leaving an apartment is not holdable and goes
// straight through.
class HeldAudioSystem final : public audio::AudioSystem {
 public:
  HeldAudioSystem(std::shared_ptr<audio::AudioSystem> system, std::shared_ptr<Holds> holds)
      : system_(std::move(system)), holds_(std::move(holds)) {}

  audio::AudioResult<std::uint32_t> join_apartment(audio::Apartment apartment) override {
    holds_->pass(AudioCall::kJoinApartment);
    return system_->join_apartment(apartment);
  }
  void leave_apartment() override { system_->leave_apartment(); }
  audio::AudioResult<std::unique_ptr<audio::DeviceEnumerator>> create_enumerator() override {
    holds_->pass(AudioCall::kCreateEnumerator);
    return system_->create_enumerator();
  }
  audio::AudioResult<std::shared_ptr<audio::AudioEvent>> create_event() override {
    holds_->pass(AudioCall::kCreateEvent);
    return system_->create_event();
  }
  audio::AudioResult<std::unique_ptr<audio::AudioThreadRegistration>> register_audio_thread()
      override {
    holds_->pass(AudioCall::kRegisterAudioThread);
    return system_->register_audio_thread();
  }

 private:
  std::shared_ptr<audio::AudioSystem> system_;
  std::shared_ptr<Holds> holds_;
};

// The request's text at `key`; empty when it has none.
std::string text_at(const Json& request, const char* key) {
  // `value` works on objects only, so a request of another type is treated as one without the key.
  const Json value = request.is_object() ? request.value(key, Json()) : Json();
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A missing "call" arrives here as empty text, matches no name and ends in the same error as an
// unknown one.
Result<AudioCall> audio_call(const Json& request) {
  const std::string call = text_at(request, "call");
  for (const auto& [name, kind] : kAudioCalls) {
    if (name == call) return kind;
  }
  return fail(
      "\"call\" must be join_apartment, create_enumerator, create_event or register_audio_thread");
}

}  // namespace

std::shared_ptr<audio::AudioSystem> add_hold_control(shell::http::ControlOps& ops,
                                                     std::shared_ptr<audio::AudioSystem> system) {
  // Shared by the handlers and the returned wrapper, so it lives until the last of them is gone.
  auto holds = std::make_shared<Holds>();
  ops.add("audio-hold", [holds](shell::http::HttpShell&, const Json& request) -> Result<Json> {
    auto call = audio_call(request);
    if (!call) return std::unexpected(call.error());
    holds->hold(*call);
    return Json(nullptr);
  });
  ops.add("audio-held", [holds](shell::http::HttpShell&, const Json&) -> Result<Json> {
    return Json(holds->waiting());
  });
  ops.add("window-calls", [](shell::http::HttpShell& shell, const Json& request) -> Result<Json> {
    const std::string label = text_at(request, "label");
    // A request without a label means the "main" window; a label with no window gives null instead
    // of an error.
    auto* window = shell.model(label.empty() ? "main" : label);
    return window ? Json(window->calls()) : Json(nullptr);
  });
  // The caller has to use the returned system in place of its own, since calls made on the
  // original are not held.
  return std::make_shared<HeldAudioSystem>(std::move(system), std::move(holds));
}

void hold_start_up_if_asked() {
  const char* fifo = std::getenv(kHoldStartUpVariable);
  if (fifo == nullptr || fifo[0] == '\0') return;
  // Opening blocks until the test opens the other end; reading ends when it closes it.
  const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
  // A FIFO that cannot be opened is a fault, so a test does not go on as if the hold had taken
  // place.
  if (fd < 0) raise_fault(std::string("start-up hold ") + fifo + ": " + os_error_text(errno));
  char buffer[64];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Bytes that arrive are discarded and the loop reads on. Zero means that the writing end is
    // closed; a read interrupted by a signal is repeated, and any other error ends the hold too.
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}

}  // namespace nyra::testing
