// Counting this process's threads, for tests that check nothing is left running.
#pragma once

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

#include "testing/eventually.h"

namespace nyra::testing {

// Threads of this process now: from /proc, or from a snapshot of the system's threads on Windows.
inline std::size_t live_thread_count() {
  std::size_t count = 0;
#ifdef _WIN32
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
#else
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
#endif
  return count;
}

// The count to come back to. A sanitizer may add a helper thread of its own when the first thread
// starts, so the baseline is taken after one thread has come and gone. On Windows GoogleTest keeps
// its per-thread records (the trace stack of SCOPED_TRACE, the failure reporter) with a watcher
// thread for each thread that first touches one, alive until the watched thread ends: for the
// test's own thread that is the end of the program. The trace below makes that watcher before the
// count, so a later trace or failure adds no thread.
inline std::size_t baseline_thread_count() {
  { const ::testing::ScopedTrace per_thread_records(__FILE__, __LINE__, ""); }
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return live_thread_count();
}

// The thread count once it has come back to `expected`, or as it stands after two seconds. A
// joined thread leaves /proc a moment after the join returns, so a count taken at once can still
// see it.
inline std::size_t settled_thread_count(std::size_t expected) {
  eventually([expected] { return live_thread_count() == expected; }, std::chrono::seconds(2));
  return live_thread_count();
}

}  // namespace nyra::testing
