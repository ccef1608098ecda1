/*
 * Polls the sessions of one capture endpoint on its own thread and publishes a flag for the owner.
 * Spawning creates a state block shared by both sides, starts the thread and waits for a reply
 * that follows the first check, so the flag already carries an answer when the owner gets the
 * monitor. After that the loop writes `active` and the owner writes `stop`. Destruction sets
 * `stop`, unparks the thread and joins it.
 */
#include "src/bridge/consumer_monitor.h"

#include "src/async_nc/channel.h"

namespace nyra {

namespace {

std::unexpected<Error> audio_error(const audio::AudioError& error) {
  return fail(error.describe());
}

void consumer_monitor_loop(std::shared_ptr<audio::AudioSystem> system, std::string endpoint_id,
                           std::shared_ptr<ConsumerMonitor::State> state,
                           ReplySender<Result<>> notice) {
  using Clock = std::chrono::steady_clock;
  // Any failure to join, an apartment conflict included, leaves the monitor blind: it then says
  // "active" for ever, so the bridge never pauses on a guess.
  const bool com = system->join_apartment(audio::Apartment::kMultiThreaded).has_value();
  // Only a check that succeeds and reports idle gives true; an error gives false, the same as a
  // recording program.
  auto idle_now = [&] {
    if (!com) return false;
    auto idle = check_virtual_mic_idle(*system, endpoint_id);
    return idle.has_value() && *idle;
  };

  bool active = !idle_now();
  // Stored before the notice is sent, because the spawning thread may read the flag as soon as the
  // notice arrives.
  state->active.store(active);
  notice.send({});
  notice.release();

  const Clock::time_point start = Clock::now();
  bool idle_started = false;
  Clock::duration idle_since{};
  while (!state->stop.load()) {
    const bool idle = idle_now();
    const Clock::duration now = Clock::now() - start;
    if (!idle) {
      active = true;
      idle_started = false;
    } else if (active) {
      // The first idle poll only marks the start of the stretch. With polls exactly 500 ms apart
      // and the mark at 0 ms, the flag is still true at 2500 ms and turns false at 3000 ms, on the
      // seventh idle poll. Later idle polls skip this branch until a non-idle one sets `active`
      // again.
      if (!idle_started) {
        idle_started = true;
        idle_since = now;
      } else {
        active = now < idle_since || now - idle_since < ConsumerMonitor::kIdleTime;
      }
    }
    state->active.store(active);
    state->parker.park_for(ConsumerMonitor::kPollInterval);
  }
  // Leaving must pair with a successful join on this same thread, so it is skipped when the join
  // failed.
  if (com) system->leave_apartment();
}

}  // namespace

Result<bool> check_virtual_mic_idle(audio::AudioSystem& system, std::string_view endpoint_id) {
  auto enumerator = system.create_enumerator();
  if (!enumerator) return audio_error(enumerator.error());
  auto collection = (*enumerator)->endpoints(audio::DataFlow::kCapture, audio::kDeviceStateActive);
  if (!collection) return audio_error(collection.error());
  auto count = (*collection)->count();
  if (!count) return audio_error(count.error());
  for (std::size_t i = 0; i < *count; ++i) {
    auto endpoint = (*collection)->item(i);
    // An endpoint that cannot be read fails the whole check, even if the wanted one comes later in
    // the list.
    if (!endpoint) return audio_error(endpoint.error());
    auto id = (*endpoint)->id();
    if (!id) return audio_error(id.error());
    if (*id != endpoint_id) continue;
    auto manager = (*endpoint)->activate_session_manager();
    if (!manager) return audio_error(manager.error());
    auto sessions = (*manager)->sessions();
    if (!sessions) return audio_error(sessions.error());
    auto session_count = (*sessions)->count();
    if (!session_count) return audio_error(session_count.error());
    for (std::size_t s = 0; s < *session_count; ++s) {
      auto session_state = (*sessions)->state(s);
      if (!session_state) return audio_error(session_state.error());
      // An unknown state is an error and not idle. Order matters: an active session earlier in the
      // list has already returned false.
      if (*session_state > audio::kSessionStateExpired) {
        return fail("Unknown audio session state " + std::to_string(*session_state));
      }
      if (*session_state == audio::kSessionStateActive) return false;
    }
    // Also reached with no sessions at all; inactive and expired ones count as idle.
    return true;
  }
  return fail("Virtual microphone no longer available");
}

Result<std::unique_ptr<ConsumerMonitor>> spawn_consumer_monitor(
    std::shared_ptr<audio::AudioSystem> system, std::string endpoint_id) {
  auto state = std::make_shared<ConsumerMonitor::State>();
  auto [sender, receiver] = make_reply_channel<Result<>>();
  // `state` is copied into the thread while the other captures are moved, so the block outlives
  // whichever side finishes first.
  auto thread = NamedThread::spawn(
      "nyra-nc-consumers", [system = std::move(system), endpoint_id = std::move(endpoint_id), state,
                            sender = std::move(sender)]() mutable {
        consumer_monitor_loop(std::move(system), std::move(endpoint_id), std::move(state),
                              std::move(sender));
      });
  if (!thread) return fail("Could not monitor virtual microphone: " + thread.error().message);
  std::optional<Result<>> notice;
  if (receiver.receive_for(ConsumerMonitor::kStartWait, notice) != ReplyWait::kReceived) {
    // Left to end by itself; its handle is released without a join.
    state->stop.store(true);
    state->parker.unpark();
    return fail("Virtual microphone monitoring timed out");
  }
  return std::unique_ptr<ConsumerMonitor>(new ConsumerMonitor(state, std::move(*thread)));
}

ConsumerMonitor::~ConsumerMonitor() {
  // Set before the unpark, so that the woken loop finds it at its next test.
  state_->stop.store(true);
  if (thread_.joinable()) {
    state_->parker.unpark();
    (void)thread_.join();  // a fault that ended it is not the owner's concern
  }
}

}  // namespace nyra
