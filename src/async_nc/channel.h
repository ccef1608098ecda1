// Bounded channels between pipeline threads.
//
// `make_hop_channel` carries fixed-size records (hops) from one sending thread to one receiving
// thread through a pre-sized lock-free queue: `try_send` and `try_receive` never wait, lock or
// allocate, so the audio path can use them; `receive` waits for the next record and ends when the
// sender is gone and the queue is drained. Dropping either end closes the channel for the other.
//
// `make_reply_channel` is the capacity-1 start-up channel: the starting thread sends one value, the
// starter waits for it with a time-out.
#pragma once

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/core/address_wait.h"

namespace nyra {

template <typename T>
class HopReceiver;
template <typename T>
class ReplyReceiver;

enum class SendStatus { kSent, kFull, kClosed };
enum class ReceiveStatus { kReceived, kEmpty, kClosed };

namespace channel_internal {

template <typename T>
struct HopChannelState {
  explicit HopChannelState(std::size_t capacity) : queue(capacity) {}

  // Wakes a receiver blocked in `receive`; `events` changes on every push and every close.
  void signal() {
    events.fetch_add(1, std::memory_order_release);
    wake_all(events);
  }

  boost::lockfree::spsc_queue<T> queue;
  std::atomic<bool> sender_alive{true};
  std::atomic<bool> receiver_alive{true};
  WaitWord events{0};
};

}  // namespace channel_internal

template <typename T>
class HopSender {
 public:
  HopSender(HopSender&&) noexcept = default;
  HopSender& operator=(HopSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~HopSender() { close(); }

  // Copies `value` into the queue unless it is full or the receiver is gone.
  // Thread: the sender's; real-time safe: yes.
  SendStatus try_send(const T& value) {
    if (!state_->receiver_alive.load(std::memory_order_acquire)) return SendStatus::kClosed;
    if (!state_->queue.push(value)) return SendStatus::kFull;
    state_->signal();
    return SendStatus::kSent;
  }

 private:
  template <typename U>
  friend std::pair<HopSender<U>, HopReceiver<U>> make_hop_channel(std::size_t);
  explicit HopSender(std::shared_ptr<channel_internal::HopChannelState<T>> state)
      : state_(std::move(state)) {}
  void close() {
    if (state_ == nullptr) return;
    state_->sender_alive.store(false, std::memory_order_release);
    state_->signal();
    state_.reset();
  }
  std::shared_ptr<channel_internal::HopChannelState<T>> state_;
};

template <typename T>
class HopReceiver {
 public:
  HopReceiver(HopReceiver&&) noexcept = default;
  HopReceiver& operator=(HopReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~HopReceiver() { close(); }

  // Takes the oldest record into `out` without waiting; kClosed only once the queue is drained.
  // Thread: the receiver's; real-time safe: yes.
  ReceiveStatus try_receive(T& out) {
    if (state_->queue.pop(out)) return ReceiveStatus::kReceived;
    if (state_->sender_alive.load(std::memory_order_acquire)) return ReceiveStatus::kEmpty;
    // The sender may have pushed just before it left.
    return state_->queue.pop(out) ? ReceiveStatus::kReceived : ReceiveStatus::kClosed;
  }

  // Waits for the next record; false when the sender is gone and nothing is left.
  // Thread: the receiver's; real-time safe: no (it waits).
  bool receive(T& out) {
    for (;;) {
      const std::uint32_t seen = state_->events.load(std::memory_order_acquire);
      switch (try_receive(out)) {
        case ReceiveStatus::kReceived:
          return true;
        case ReceiveStatus::kClosed:
          return false;
        case ReceiveStatus::kEmpty:
          break;
      }
      wait_while_equal(state_->events, seen);
    }
  }

 private:
  template <typename U>
  friend std::pair<HopSender<U>, HopReceiver<U>> make_hop_channel(std::size_t);
  explicit HopReceiver(std::shared_ptr<channel_internal::HopChannelState<T>> state)
      : state_(std::move(state)) {}
  void close() {
    if (state_ == nullptr) return;
    state_->receiver_alive.store(false, std::memory_order_release);
    state_.reset();
  }
  std::shared_ptr<channel_internal::HopChannelState<T>> state_;
};

// A channel that holds at most `capacity` records. Thread: any; real-time safe: no (allocates).
template <typename T>
std::pair<HopSender<T>, HopReceiver<T>> make_hop_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_internal::HopChannelState<T>>(capacity);
  return {HopSender<T>(state), HopReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// One-shot replies: a starting thread sends success or its error to the code that started it,
// which waits for it with a time-out.
//
// Senders are copyable; the channel closes when the last sender is released. The first message is
// kept; a send while a message waits, or after the receiver is gone, fails at once (it never
// blocks), so a late sender cannot hang.

enum class ReplyWait { kReceived, kTimedOut, kClosed };

namespace channel_internal {

template <typename T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  int senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_internal

template <typename T>
class ReplySender {
 public:
  ReplySender(const ReplySender& other) : state_(other.state_) { attach(); }
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() { release(); }

  // Delivers the one reply; false when the receiver is gone, a reply is already waiting or this
  // end was released. Thread: the starting thread; real-time safe: no.
  bool send(T value) {
    if (state_ == nullptr) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->value.has_value()) return false;
      state_->value.emplace(std::move(value));
    }
    state_->changed.notify_all();
    return true;
  }

  // Releases this end now (the channel closes when it was the last).
  void release() {
    if (state_ == nullptr) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply_channel();
  explicit ReplySender(std::shared_ptr<channel_internal::ReplyState<T>> state)
      : state_(std::move(state)) {
    attach();
  }
  void attach() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<channel_internal::ReplyState<T>> state_;
};

template <typename T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ~ReplyReceiver() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->value.reset();  // a late reply is lost
  }

  // Waits up to `timeout` for the reply; kClosed when every sender left without one.
  // Thread: the starter; real-time safe: no.
  ReplyWait receive_for(std::chrono::steady_clock::duration timeout, std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout,
                             [&] { return state_->value.has_value() || state_->senders == 0; });
    if (state_->value.has_value()) {
      out = std::move(state_->value);
      state_->value.reset();
      return ReplyWait::kReceived;
    }
    return state_->senders == 0 ? ReplyWait::kClosed : ReplyWait::kTimedOut;
  }

 private:
  template <typename U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply_channel();
  explicit ReplyReceiver(std::shared_ptr<channel_internal::ReplyState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<channel_internal::ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto state = std::make_shared<channel_internal::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace nyra
