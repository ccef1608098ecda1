/*
 * Starts, stops and reports on one bridge thread at a time. start() spawns the thread and waits
 * for its reply; after success the slot holds the handle until stop(), status() or the destructor
 * joins the thread. door_ keeps these calls apart, while status() merely tries it and so does not
 * wait for a slow start. The thread writes into a shared record, which is replaced after a
 * timed-out start.
 */
#include "src/bridge/bridge_manager.h"

#include <string>

namespace nyra {

namespace {

constexpr const char* kCrashed = "Аудиопоток завершился аварийно";
constexpr const char* kEndedBeforeReport = "Аудиопоток завершился до окончания запуска";

// True for empty text as well.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The wrapper of a faulted thread did not run: do its part and say what happened.
void report_crash(BridgeShared& shared, std::string sentence) {
  clear_running_flags(shared);
  // The flags are cleared in any case; the sentence is left out when the fault has poisoned the
  // lock of last_error.
  if (!shared.last_error.is_poisoned()) bridge_set_error(shared, std::move(sentence));
}

}  // namespace

std::string BridgeManager::start_timeout_text(std::chrono::milliseconds wait) {
  // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2, and 20000 ms gives exactly 20.
  const auto seconds = (wait.count() + 999) / 1000;
  return "Аудиоустройства не завершили запуск за " + std::to_string(seconds) + " секунд";
}

BridgeManager::BridgeManager(BridgeEnvironment environment)
    : environment_(std::make_shared<const BridgeEnvironment>(std::move(environment))),
      shared_(std::make_shared<BridgeShared>()) {}

BridgeManager::~BridgeManager() {
  std::lock_guard door(door_);
  auto slot = slot_.lock();
  if (!slot) return;  // poisoned: the thread is left running with its handle released
  if (auto& handle = **slot) {
    // Set before the join, which would otherwise wait for a thread that has no reason to end.
    handle->stop->store(true);
    (void)handle->thread.join();
    handle.reset();
  }
}

Result<BridgeStatus> BridgeManager::start(std::string_view input_device_id, BridgeOptions options,
                                          bool auto_pause) {
  if (blank(input_device_id)) return fail("Выберите микрофон");
  std::unique_lock door(door_);
  auto slot = slot_.lock();
  if (!slot) return fail("Audio bridge lock poisoned");
  // A thread that ended by itself still fills the slot until status() or stop() clears it.
  if ((*slot)->has_value()) return fail("Шумодав уже запущен");

  // A thread abandoned after a time-out may still write: it keeps the old record to itself.
  if (start_abandoned_) {
    shared_.store(std::make_shared<BridgeShared>());
    start_abandoned_ = false;
  }
  std::shared_ptr<BridgeShared> shared = current();
  reset_for_start(*shared);
  shared->enabled.store(true);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = make_reply_channel<Result<>>();
  BridgeThreadArgs args{std::string(input_device_id), stop,       shared,
                        std::move(options),           auto_pause, std::move(sender)};
  // The thread owns a share of the environment, so an abandoned one can outlive the manager.
  auto thread = NamedThread::spawn("orvalis-deepfilter-bridge",
                                   [args = std::move(args), environment = environment_]() mutable {
                                     bridge_thread_main(std::move(args), *environment);
                                   });
  if (!thread) {
    std::string text = "Не удалось создать аудиопоток: " + thread.error().message;
    bridge_set_error(*shared, text);
    return fail(std::move(text));
  }

  std::optional<Result<>> message;
  switch (receiver.receive_for(start_wait_, message)) {
    case ReplyWait::kReceived:
      if (*message) {
        **slot = Handle{stop, std::move(*thread), shared};
        return bridge_status_snapshot(*shared);
      } else {
        // The slot stays empty on a failed start, so another start may follow.
        stop->store(true);
        // The text was sent; the wrapper may not have recorded it.
        if (thread->join().faulted) report_crash(*shared, message->error().message);
        return std::unexpected(message->error());
      }
    // The sending ends went away without a reply.
    case ReplyWait::kClosed: {
      stop->store(true);
      if (thread->join().faulted) report_crash(*shared, kEndedBeforeReport);
      return fail(kEndedBeforeReport);
    }
    case ReplyWait::kTimedOut:
      break;
  }
  stop->store(true);
  *thread = NamedThread();  // released without a join: it ends when it sees the stop flag
  // Makes the next start use a fresh record.
  start_abandoned_ = true;
  std::string text = start_timeout_text(start_wait_);
  bridge_set_error(*shared, text);
  return fail(std::move(text));
}

Result<BridgeStatus> BridgeManager::stop() {
  std::optional<Handle> handle;
  {
    std::lock_guard door(door_);
    auto slot = slot_.lock();
    if (!slot) return fail("Audio bridge lock poisoned");
    // The handle is taken out under the locks but joined outside them, so status() can still take
    // them meanwhile. Without a handle, stopping succeeds too.
    handle = std::exchange(**slot, std::nullopt);
  }
  if (handle) {
    handle->stop->store(true);
    if (handle->thread.join().faulted) {
      report_crash(*handle->shared, kCrashed);
      return fail(kCrashed);
    }
  }
  std::shared_ptr<BridgeShared> shared = current();
  clear_running_flags(*shared);
  return bridge_status_snapshot(*shared);
}

// Clears away a thread that has ended by itself. The join does not hold the caller up, because
// is_finished() was true; if door_ is taken, the snapshot alone is returned.
BridgeStatus BridgeManager::status() {
  std::unique_lock door(door_, std::try_to_lock);
  if (door.owns_lock()) {
    if (auto slot = slot_.lock()) {
      auto& handle = **slot;
      if (handle && handle->thread.is_finished()) {
        if (handle->thread.join().faulted) report_crash(*handle->shared, kCrashed);
        handle.reset();
      }
    }
  }
  return bridge_status_snapshot(*current());
}

}  // namespace nyra
