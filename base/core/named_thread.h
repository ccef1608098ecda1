// The one way this program starts a thread.
//
// Every thread gets a name (the operating system keeps at most 15 bytes of it on Linux; the full
// name stays in the record), an optional stack size, and a top-level catch: a fault (fault.h) ends
// only the thread that meets it, and whoever joins the thread learns whether it ended normally or
// by a fault, with the fault's text. A handle that is dropped without `join` leaves its thread
// running on its own (an owner may abandon a thread that did not answer in time); the thread's
// record outlives both.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/core/error.h"

namespace nyra {

// How a joined thread ended.
struct ThreadEnd {
  bool faulted = false;
  std::string message;  // the fault's text when `faulted`
};

struct ThreadOptions {
  std::size_t stack_size = 0;  // bytes; 0 keeps the system's default
};

class NamedThread {
 public:
  // Starts `body` on a new thread called `name` (an empty name leaves the system's name alone).
  // Fails with the system's description when the thread cannot be created. Thread: any; real-time
  // safe: no.
  static Result<NamedThread> spawn(std::string name, std::function<void()> body,
                                   ThreadOptions options = {});

  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();  // abandons a thread that was not joined

  bool joinable() const { return record_ != nullptr; }
  // True once the body has returned or faulted. Thread: any; real-time safe: yes.
  bool is_finished() const;
  // Waits for the thread and tells how it ended. Only on a joinable handle.
  ThreadEnd join();
  const std::string& name() const;

 private:
  struct Record;
  static void* entry(void* arg);
  void abandon();

  pthread_t handle_{};
  std::shared_ptr<Record> record_;
};

// Writes the fault that ended thread `name` to standard error, so a developer can learn why when
// the user sees only that the thread ended; nothing for a normal end. Thread: any; real-time
// safe: no.
void report_thread_fault(const std::string& name, const ThreadEnd& end);

// The full name given to the calling thread by `NamedThread::spawn`, or empty for other threads.
const std::string& current_thread_name();

// The name as the operating system keeps it: at most 15 bytes, cut at a UTF-8 character boundary.
std::string os_thread_name(const std::string& name);

// Formats an operating-system error number the way the program reports it: "<text> (os error N)".
std::string os_error_text(int error_number);

}  // namespace nyra
