// The main thread's queue of closures for shells without a toolkit loop (in-memory, HTTP).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace nyra::shell::internal {

class MainLoop {
 public:
  // False once the loop has ended. Thread: any.
  bool post(std::function<void()> task);
  // Runs what is queued now (not what those tasks queue). Returns how many ran. Thread: main.
  int run_pending();
  // Runs tasks until `request_exit`; returns its status. Thread: main.
  int run_until_exit();
  // Thread: any.
  void request_exit(int status);
  std::optional<int> exit_status() const;
  // Refuses later posts. Thread: main.
  void end();

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_;
  bool ended_ = false;
};

}  // namespace nyra::shell::internal
