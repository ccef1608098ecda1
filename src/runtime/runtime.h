// The asynchronous task runtime of the long commands, its blocking pool, and the one-permit lock
// that keeps long operations apart.
//
// Tasks are Boost.Asio coroutines run by `io` threads (one per core, at least two). A task that
// must block for long (an installer, a download, a device check) hands that work to the blocking
// pool with `co_await runtime.blocking(fn)`, so the io threads stay free. A task waiting for the
// lock yields instead of blocking its thread. Exit never waits for the runtime: the program ends
// with it running; only tests and tools destroy one.
#pragma once

// Asio 1.18's awaitable.hpp uses std::exchange without including <utility>; GCC 12 needs it first.
// clang-format off
#include <utility>
// clang-format on

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/core/error.h"
#include "base/core/named_thread.h"

namespace nyra {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

// A blocking call that ended by a fault (or any other exception) instead of returning.
struct BlockingFault {
  std::string message;
};
template <typename T>
using BlockingResult = std::expected<T, BlockingFault>;

struct RuntimeOptions {
  std::size_t io_threads = 0;  // 0: one per core, at least two
  // An installation holds one while the vendor's installer is open; an update check and a driver
  // verification must still find one each.
  std::size_t blocking_threads = 4;
};

class Runtime {
 public:
  // Starts the threads ("nyra-nc-io-N", "nyra-nc-block-N"). Fails with the system's text when a
  // thread cannot be created. Thread: any.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops both pools, joins their threads and drops every unfinished task: locals are released,
  // completion callbacks never run. Waits for calls running on its threads to return.
  ~Runtime();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t io_thread_count() const { return io_threads_.size(); }

  // Runs `task` as one task. A fault that escapes it is handed to `on_fault` with its text, on the
  // task's thread. Thread: any.
  void spawn(Task<> task, std::function<void(const std::string&)> on_fault);

  // Runs `fn` on the blocking pool and resumes the calling task on its own executor with the
  // value, or with the text of the fault that ended `fn`.
  template <typename F>
  Task<BlockingResult<std::invoke_result_t<F&>>> blocking(F fn);

 private:
  Runtime() = default;

  template <typename F>
  static BlockingResult<std::invoke_result_t<F&>> run_catching(F& fn);

  // Declared first so it is destroyed last: dropping blocking jobs posts the unwinding of their
  // tasks to it.
  boost::asio::io_context io_;
  boost::asio::io_context blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      blocking_work_;
  std::vector<NamedThread> io_threads_;
  std::vector<NamedThread> blocking_threads_;
};

class AsyncLock;

// Holding the lock's one permit. Move-only; its end gives the permit back, straight to the first
// waiter if there is one. Thread: any.
class [[nodiscard]] Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  explicit operator bool() const { return lock_ != nullptr; }
  // Gives the permit back now; the permit is then empty.
  void release();

 private:
  friend class AsyncLock;
  explicit Permit(AsyncLock* lock) : lock_(lock) {}
  AsyncLock* lock_ = nullptr;
};

// A lock with one permit and no data. Waiters are served first in, first out; a waiting task
// yields. A waiter whose task is dropped before it resumes leaves the queue, and passes the permit
// on if it had already been handed it. The lock must outlive its permits and waiting tasks.
class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Takes the permit if it is free; never waits. Thread: any.
  std::optional<Permit> try_acquire();
  // Waits for the permit without a time-out. Thread: a task on an io_context.
  Task<Permit> acquire();

  bool is_held() const;
  std::size_t waiter_count() const;

 private:
  friend class Permit;
  struct Waiter;
  class WaiterExit;

  void release();
  void hand_on_locked();  // under `mutex_`: to the first waiter, or free
  void unlink_locked(Waiter& waiter);

  mutable std::mutex mutex_;
  bool held_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t waiters_ = 0;
};

// The lock that keeps the long operations apart: starting and stopping the bridge and installing
// an update wait for it; installing and verifying the driver only try it.
class AppOperations : public AsyncLock {};

// --- implementation of the templates ---

template <typename F>
BlockingResult<std::invoke_result_t<F&>> Runtime::run_catching(F& fn) {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return BlockingResult<R>(fn());
    }
  } catch (const std::exception& e) {
    return std::unexpected(BlockingFault{e.what()});
  } catch (...) {
    return std::unexpected(BlockingFault{"unknown fault"});
  }
}

template <typename F>
Task<BlockingResult<std::invoke_result_t<F&>>> Runtime::blocking(F fn) {
  using Outcome = BlockingResult<std::invoke_result_t<F&>>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
      [this](auto handler, F body) {
        boost::asio::post(
            blocking_, [handler = std::move(handler), body = std::move(body)]() mutable {
              Outcome outcome = run_catching(body);
              // Resume the task on its own executor, never on the blocking thread.
              auto home = boost::asio::get_associated_executor(handler);
              boost::asio::post(
                  home, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(std::move(outcome));
                  });
            });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace nyra
