/*
 * Passes closures from any thread to the main thread: post queues them under a mutex, and the run
 * methods take them out and call them unlocked, so a task may itself post or request an exit. An
 * exit request wins over tasks still queued; end discards those and makes post return false.
 */
#include "platform/shell/internal/main_loop.h"

namespace nyra::shell::internal {

bool MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

int MainLoop::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Swapping fixes the batch, so a task that posts again cannot prolong this run.
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
  return static_cast<int>(batch.size());
}

int MainLoop::run_until_exit() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !tasks_.empty() || exit_.has_value(); });
      if (exit_) return *exit_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void MainLoop::request_exit(int status) {
  {
    std::lock_guard lock(mutex_);
    // The first status stays: 0 followed by 1 exits with 0.
    if (!exit_) exit_ = status;
  }
  wake_.notify_one();
}

std::optional<int> MainLoop::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_;
}

void MainLoop::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  tasks_.clear();
}

}  // namespace nyra::shell::internal
