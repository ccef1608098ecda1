/*
 * Starts real threads and checks what the handle and the system report of them: name, stack size,
 * normal end or fault. Bodies write to captured locals, and the plain ones are read only after
 * join, which orders the accesses. Flags shared with a running thread are atomic.
 */
#include "base/core/named_thread.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/core/fault.h"

namespace nyra {
namespace {

// Asks the system instead of the record, so that the shortened name shows.
std::string os_name_of_current_thread() {
  char buffer[32] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

TEST(NamedThread, NormalEndIsReportedAndNameIsSet) {
  std::string full, os;
  auto thread = NamedThread::spawn("nyra-nc-inference", [&] {
    full = current_thread_name();
    os = os_name_of_current_thread();
  });
  ASSERT_TRUE(thread.has_value());
  ThreadEnd end = thread->join();
  EXPECT_FALSE(end.faulted);
  EXPECT_EQ(full, "nyra-nc-inference");
  EXPECT_EQ(os, "nyra-nc-inferen");  // the kernel keeps 15 bytes
}

TEST(NamedThread, AnEmptyNameLeavesTheSystemNameAlone) {
  const std::string creator = os_name_of_current_thread();
  // The "unset" start value proves that the body really stored an empty name.
  std::string full = "unset", os;
  auto thread = NamedThread::spawn("", [&] {
    full = current_thread_name();
    os = os_name_of_current_thread();
  });
  ASSERT_TRUE(thread.has_value());
  EXPECT_FALSE(thread->join().faulted);
  EXPECT_EQ(full, "");
  EXPECT_EQ(os, creator);
}

TEST(NamedThread, FaultEndsOnlyThatThreadAndCarriesItsText) {
  // Turns true only if the body runs on past the failed assertion.
  std::atomic<bool> after_fault{false};
  auto thread = NamedThread::spawn("faulty", [&] {
    NYRA_ASSERT(1 + 1 == 3);
    after_fault = true;
  });
  ASSERT_TRUE(thread.has_value());
  ThreadEnd end = thread->join();
  EXPECT_TRUE(end.faulted);
  EXPECT_EQ(end.message, "assertion failed: 1 + 1 == 3");
  EXPECT_FALSE(after_fault.load());
}

TEST(NamedThread, IsFinishedTurnsTrueWithoutJoin) {
  std::atomic<bool> release{false};
  auto thread = NamedThread::spawn("waiter", [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(thread.has_value());
  // No race here: the body cannot leave its loop until `release` is set below.
  EXPECT_FALSE(thread->is_finished());
  release = true;
  while (!thread->is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(thread->join().faulted);
}

TEST(NamedThread, StackSizeIsHonoured) {
  // 3112 KiB, a whole number of 4 KiB pages but not of mebibytes, so it cannot be mistaken for a
  // round default.
  constexpr std::size_t kOddSize = 3 * 1024 * 1024 + 40 * 1024;
  std::size_t stack = 0;
  auto thread = NamedThread::spawn(
      "big-stack",
      [&] {
#ifdef _WIN32
        ULONG_PTR low = 0, high = 0;
        GetCurrentThreadStackLimits(&low, &high);
        stack = high - low;
#else
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
#endif
      },
      ThreadOptions{kOddSize});
  ASSERT_TRUE(thread.has_value());
  thread->join();
  // Not the system's default (8 MiB on Linux, 2 MiB for MinGW's threads), so a size that was not
  // passed on shows. Windows reserves stacks in whole mebibytes.
  EXPECT_GE(stack, kOddSize);
#ifdef _WIN32
  // 3112 KiB rounded up to whole mebibytes is exactly 4 MiB, so the bound must include it.
  EXPECT_LE(stack, std::size_t{4} << 20);
#else
  // Leaves up to 64 KiB for what the system may add to the requested size.
  EXPECT_LT(stack, kOddSize + 64 * 1024);
#endif
}

TEST(ThreadNames, CutAtCharacterBoundary) {
  struct Case {
    std::string in, out;
  };
  // The limit counts bytes, not letters. The 15-byte name takes the early return and the 17-byte
  // one loses "rs". In the last row the leading "a" shifts the two-byte letters by one, so the cut
  // steps back from 15 to 14 and the result is one byte under the limit.
  const Case cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"nyra-nc-consumers", "nyra-nc-consume"},
      {"поток-звука", "поток-зв"},   // 2-byte letters: exactly 15 bytes fit
      {"aпоток-звука", "aпоток-з"},  // the 15th byte would split a letter
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nyra
