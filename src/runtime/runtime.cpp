#include "src/runtime/runtime.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace nyra {
namespace asio = boost::asio;

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  std::size_t io_threads = options.io_threads;
  if (io_threads == 0) io_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  const std::size_t blocking_threads = std::max<std::size_t>(1, options.blocking_threads);

  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->io_work_.emplace(runtime->io_.get_executor());
  runtime->blocking_work_.emplace(runtime->blocking_.get_executor());
  auto start = [](std::vector<NamedThread>& threads, std::string prefix, std::size_t count,
                  asio::io_context& context) -> Result<> {
    for (std::size_t i = 0; i < count; ++i) {
      auto thread = NamedThread::spawn(prefix + std::to_string(i), [&context] { context.run(); });
      if (!thread) return std::unexpected(thread.error());
      threads.push_back(std::move(*thread));
    }
    return {};
  };
  // On a failure the destructor stops and joins whatever was started.
  if (auto ok = start(runtime->io_threads_, "nyra-nc-io-", io_threads, runtime->io_); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok =
          start(runtime->blocking_threads_, "nyra-nc-block-", blocking_threads, runtime->blocking_);
      !ok) {
    return std::unexpected(ok.error());
  }
  return runtime;
}

Runtime::~Runtime() {
  io_work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& thread : io_threads_) thread.join();
  for (auto& thread : blocking_threads_) thread.join();
  // The members' destructors now drop the unfinished jobs and tasks: blocking_ first, whose
  // dropped jobs post their tasks' unwinding to io_, then io_, which destroys all of them.
}

void Runtime::spawn(Task<> task, std::function<void(const std::string&)> on_fault) {
  asio::co_spawn(io_, std::move(task), [on_fault = std::move(on_fault)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      on_fault(e.what());
    } catch (...) {
      on_fault("unknown fault");
    }
  });
}

// --- AsyncLock ---

// One waiting task, living in its `acquire` frame. The timer never expires by itself: handing the
// permit over moves its expiry to the past, which ends a pending wait and makes a later one end at
// once, so a hand-over before the wait starts is not lost. The lock's mutex serialises every use
// of the timer until the waiter has been handed the permit or has left the queue.
struct AsyncLock::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  Waiter* next = nullptr;
  Waiter* prev = nullptr;
  bool queued = false;
  bool granted = false;  // the permit was handed to it
  bool taken = false;    // its task resumed with the permit
};

// Ends a wait whose task is dropped: the waiter leaves the queue, or passes on a permit it was
// handed but never took.
class AsyncLock::WaiterExit {
 public:
  WaiterExit(AsyncLock& lock, Waiter& waiter) : lock_(lock), waiter_(waiter) {}
  WaiterExit(const WaiterExit&) = delete;
  WaiterExit& operator=(const WaiterExit&) = delete;
  ~WaiterExit() {
    std::lock_guard guard(lock_.mutex_);
    if (waiter_.queued) {
      lock_.unlink_locked(waiter_);
    } else if (waiter_.granted && !waiter_.taken) {
      lock_.hand_on_locked();
    }
  }

 private:
  AsyncLock& lock_;
  Waiter& waiter_;
};

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void Permit::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release();
}

std::optional<Permit> AsyncLock::try_acquire() {
  std::lock_guard guard(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Permit(this);
}

Task<Permit> AsyncLock::acquire() {
  Waiter waiter(co_await asio::this_coro::executor);
  {
    std::lock_guard guard(mutex_);
    if (!held_) {
      held_ = true;
      co_return Permit(this);
    }
    waiter.queued = true;
    waiter.prev = tail_;
    (tail_ != nullptr ? tail_->next : head_) = &waiter;
    tail_ = &waiter;
    ++waiters_;
  }
  WaiterExit exit(*this, waiter);
  for (;;) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &waiter](auto handler) {
          std::lock_guard guard(mutex_);
          waiter.timer.async_wait(
              [handler = std::move(handler)](const boost::system::error_code&) mutable {
                std::move(handler)();
              });
        },
        asio::use_awaitable);
    std::lock_guard guard(mutex_);
    if (waiter.granted) {
      waiter.taken = true;
      co_return Permit(this);
    }
  }
}

bool AsyncLock::is_held() const {
  std::lock_guard guard(mutex_);
  return held_;
}

std::size_t AsyncLock::waiter_count() const {
  std::lock_guard guard(mutex_);
  return waiters_;
}

void AsyncLock::release() {
  std::lock_guard guard(mutex_);
  hand_on_locked();
}

void AsyncLock::hand_on_locked() {
  Waiter* first = head_;
  if (first == nullptr) {
    held_ = false;
    return;
  }
  unlink_locked(*first);
  first->granted = true;  // the permit passes straight on: held_ stays true
  first->timer.expires_at(asio::steady_timer::time_point::min());
}

void AsyncLock::unlink_locked(Waiter& waiter) {
  (waiter.prev != nullptr ? waiter.prev->next : head_) = waiter.next;
  (waiter.next != nullptr ? waiter.next->prev : tail_) = waiter.prev;
  waiter.next = waiter.prev = nullptr;
  waiter.queued = false;
  --waiters_;
}

}  // namespace nyra
