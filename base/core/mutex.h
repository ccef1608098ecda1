// A mutex that owns the data it guards and remembers a fault that unwound through a held guard.
//
// A thread that faults while holding the lock leaves the data half-written; the lock is then
// "poisoned" and every later `lock()` reports it, so the next user can answer with its fixed sentence
// (or raise a fault of its own, as the text slots of the bridge state do).
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace nyra {

struct PoisonError {};

template <typename T>
class Mutex;

template <typename T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
        exceptions_at_lock_(other.exceptions_at_lock_) {}
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  MutexGuard& operator=(MutexGuard&&) = delete;
  ~MutexGuard() {
    // Unwinding past a held guard means the holder did not finish its update.
    if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
      owner_->poisoned_.store(true, std::memory_order_release);
    }
  }

  T& operator*() { return owner_->value_; }
  T* operator->() { return &owner_->value_; }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>& owner)
      : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}

  Mutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_lock_;
};

template <typename T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is held; fails when an earlier holder faulted inside it.
  // Thread: any; real-time safe: no (it may wait).
  std::expected<MutexGuard<T>, PoisonError> lock() {
    MutexGuard<T> guard(*this);
    if (poisoned_.load(std::memory_order_acquire)) {
      guard.owner_ = nullptr;  // do not re-mark on release
      return std::unexpected(PoisonError{});
    }
    return guard;
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class MutexGuard<T>;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace nyra
