#include "src/bridge/thread_parker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "testing/eventually.h"

namespace nyra {
namespace {

using namespace std::chrono_literals;

TEST(ThreadParker, KeepsOneWakeUpForTheNextPark) {
  ThreadParker parker;
  parker.unpark();
  parker.unpark();  // merged with the first
  EXPECT_TRUE(parker.park_for(10s));
  EXPECT_FALSE(parker.park_for(1ms));
}

TEST(ThreadParker, AWakeUpEndsALongPark) {
  ThreadParker parker;
  std::atomic<bool> woken{false};
  std::thread sleeper([&] { woken = parker.park_for(60s); });
  parker.unpark();
  sleeper.join();
  EXPECT_TRUE(woken);
}

#ifndef _WIN32
// Windows has no signals to stop a thread where it stands; the test runs in the Linux build.

// The parked thread, held where a signal finds it inside its park, while another thread wakes it.
std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};

void hold_here(int) {
  g_held.store(true);
  while (!g_release.load()) {
  }
  g_held.store(false);
}

// A worker pre-empted anywhere inside its park must not hold up the thread that wakes it: the
// waking thread runs at real-time priority and has one hop to answer. The worker parks and
// unparks itself in a tight loop, so the signal lands inside the parker most of the time; each
// round the waker must finish while the worker is still held.
TEST(ThreadParker, WakingNeverWaitsForAHeldParker) {
  struct sigaction action {};
  action.sa_handler = hold_here;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  ThreadParker parker;
  std::atomic<bool> quit{false};
  std::atomic<bool> looping{false};
  std::thread worker([&] {
    while (!quit.load(std::memory_order_relaxed)) {
      looping.store(true, std::memory_order_relaxed);
      parker.unpark();
      (void)parker.park_for(0ms);
      (void)parker.park_for(1us);
    }
  });
  // Held before its loop, the worker could be inside the thread start-up of a sanitizer's runtime,
  // holding the allocator lock that the waking thread's own start-up then waits for: a stall of the
  // test's making, not the parker's.
  ASSERT_TRUE(testing::eventually([&] { return looping.load(); }));
  for (int round = 0; round < 200; ++round) {
    g_release = false;
    ASSERT_EQ(pthread_kill(worker.native_handle(), SIGUSR1), 0);
    ASSERT_TRUE(testing::eventually([] { return g_held.load(); }));
    std::atomic<bool> woke{false};
    std::thread bridge([&] {
      parker.unpark();
      woke = true;
    });
    const bool finished = testing::eventually([&] { return woke.load(); }, 2000ms);
    g_release = true;
    bridge.join();
    ASSERT_TRUE(testing::eventually([] { return !g_held.load(); }));
    ASSERT_TRUE(finished) << "the waking thread waited for the parked one (round " << round << ")";
  }
  quit = true;
  worker.join();
  sigaction(SIGUSR1, &previous, nullptr);
}
#endif

}  // namespace
}  // namespace nyra
