// The start-up channel: a bounded channel of capacity 1 on which a starting thread sends success
// or one error text to the code that started it, which waits for it with a time-out.
//
// Senders are copyable; the channel closes when the last sender is released. The first message is
// kept; a send while a message waits, or after the receiver is gone, fails at once (it never
// blocks), so a late sender cannot hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/core/error.h"

namespace nyra {

namespace startup_internal {
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<>> message;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace startup_internal

class StartupSender {
 public:
  StartupSender(const StartupSender& other) : state_(other.state_) { attach(); }
  StartupSender(StartupSender&& other) noexcept : state_(std::move(other.state_)) {}
  StartupSender& operator=(const StartupSender&) = delete;
  StartupSender& operator=(StartupSender&&) = delete;
  ~StartupSender() { release(); }

  // True when the message was queued for a receiver that still waits.
  bool send(Result<> message) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->message.has_value()) return false;
    state_->message = std::move(message);
    state_->changed.notify_all();
    return true;
  }

  // Releases this end now (the channel closes when it was the last).
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
      state_->changed.notify_all();
    }
    state_.reset();
  }

 private:
  friend std::pair<StartupSender, class StartupReceiver> make_startup_channel();
  explicit StartupSender(std::shared_ptr<startup_internal::State> state)
      : state_(std::move(state)) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<startup_internal::State> state_;
};

class StartupReceiver {
 public:
  enum class Outcome { kMessage, kClosed, kTimedOut };
  struct Received {
    Outcome outcome = Outcome::kTimedOut;
    Result<> message;  // meaningful with kMessage
  };

  StartupReceiver(StartupReceiver&&) noexcept = default;
  StartupReceiver& operator=(StartupReceiver&&) = delete;
  StartupReceiver(const StartupReceiver&) = delete;
  ~StartupReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // Waits up to `timeout` for the first message. Thread: the starter's; real-time safe: no.
  Received receive(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout,
                             [&] { return state_->message.has_value() || state_->senders == 0; });
    if (state_->message.has_value()) {
      Received received{Outcome::kMessage, std::move(*state_->message)};
      state_->message.reset();
      return received;
    }
    return Received{state_->senders == 0 ? Outcome::kClosed : Outcome::kTimedOut, {}};
  }

 private:
  friend std::pair<StartupSender, StartupReceiver> make_startup_channel();
  explicit StartupReceiver(std::shared_ptr<startup_internal::State> state)
      : state_(std::move(state)) {}
  std::shared_ptr<startup_internal::State> state_;
};

inline std::pair<StartupSender, StartupReceiver> make_startup_channel() {
  auto state = std::make_shared<startup_internal::State>();
  return {StartupSender(state), StartupReceiver(state)};
}

}  // namespace nyra
