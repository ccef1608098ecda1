/*
 * Drives the runtime and its one-permit lock through real threads, from thread names and fault
 * delivery to what happens to tasks that are dropped half-way. The test's own thread spawns
 * coroutines, waits on a latch that they count down, and then reads the plain variables they
 * wrote. Where a test needs its tasks dropped, the runtime sits in an inner block whose end
 * destroys it, and the checks follow that block. A lock is declared before the runtime that uses
 * it, because it must outlive the permits and waiters kept in task frames.
 */
#include "src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/address_wait.h"
#include "base/core/fault.h"
#include "testing/eventually.h"

namespace nyra {
namespace {

namespace asio = boost::asio;
using testing::eventually;

// Fixes the blocking pool at two threads, which the test of dropped tasks relies on: with three
// blocking calls, one has to queue.
std::unique_ptr<Runtime> make_runtime(std::size_t io_threads = 2) {
  auto runtime = Runtime::create({.io_threads = io_threads, .blocking_threads = 2});
  NYRA_ASSERT(runtime.has_value());
  return std::move(*runtime);
}

// A fault handler for tasks that must not fail. It marks the running test as failed but does not
// stop it.
auto no_fault() {
  return [](const std::string& text) { ADD_FAILURE() << "unexpected fault: " << text; };
}

// Runs a coroutine lambda as a task. The lambda lives in this frame for as long as its coroutine
// runs; a coroutine lambda spawned directly would outlive its captures' closure.
template <typename F>
Task<> task(F body) {
  co_await body();
}

// Suspends the calling task and lets others run, so tasks interleave on both threads.
Task<> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Default options ask for 0 io threads, which `create` turns into max(2, hardware_concurrency()).
// A single-core machine, or one whose core count is unknown and reported as 0, therefore still
// gets 2.
TEST(Runtime, ThreadsAreNamedAndAtLeastTwo) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_GE((*runtime)->io_thread_count(), 2u);

  // The task writes the three names before it counts the latch down, and this thread reads them
  // only after the wait.
  std::string io_name, block_name, resumed_name;
  Latch done(1);
  (*runtime)->spawn(
      task([&]() -> Task<> {
        io_name = current_thread_name();
        auto outcome = co_await (*runtime)->blocking([&] { block_name = current_thread_name(); });
        EXPECT_TRUE(outcome.has_value());
        resumed_name = current_thread_name();
        done.count_down();
      }),
      no_fault());
  done.wait();
  // With a start position of 0, `rfind` can match at index 0 alone, so a result of 0 means "starts
  // with this prefix". The number after the prefix depends on which thread took the task.
  EXPECT_EQ(io_name.rfind("nyra-nc-io-", 0), 0u) << io_name;
  EXPECT_EQ(block_name.rfind("nyra-nc-block-", 0), 0u) << block_name;
  EXPECT_EQ(resumed_name.rfind("nyra-nc-io-", 0), 0u) << "a task resumes on its own threads";
}

// A fault inside a blocking call comes back as the error of the awaited result and does not throw
// into the task. That is why `no_fault` stays silent here although the second call faults.
TEST(Runtime, BlockingCallGivesItsValueOrItsFault) {
  auto runtime = make_runtime();
  BlockingResult<int> value, faulted;
  Latch done(1);
  runtime->spawn(
      task([&]() -> Task<> {
        value = co_await runtime->blocking([] { return 42; });
        faulted = co_await runtime->blocking([]() -> int { raise_fault("installer vanished"); });
        done.count_down();
      }),
      no_fault());
  done.wait();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error().message, "installer vanished");
}

// One io thread makes the second half meaningful: if the fault escaped `context.run()` and ended
// that thread, no other could run the later task. The handler given to `co_spawn` receives the
// exception and turns it into text.
TEST(Runtime, FaultEscapingATaskReachesItsHandlerAndTheThreadLivesOn) {
  auto runtime = make_runtime(1);
  std::string text;
  Latch faulted(1);
  runtime->spawn(task([]() -> Task<> {
                   // Makes the fault come after a suspension, so it is thrown on a resumed
                   // coroutine and not in its first stretch.
                   co_await yield_now();
                   raise_fault("assertion failed: broken");
                 }),
                 [&](const std::string& message) {
                   text = message;
                   faulted.count_down();
                 });
  faulted.wait();
  EXPECT_EQ(text, "assertion failed: broken");

  Latch later(1);
  runtime->spawn(task([&]() -> Task<> {
                   later.count_down();
                   co_return;
                 }),
                 no_fault());
  later.wait();  // the only io thread still serves tasks
}

TEST(Runtime, DroppedTasksReleaseWhatTheyHoldAndReportNothing) {
  // Its use count shows how many task closures are still alive, since each closure below owns one
  // copy.
  auto held = std::make_shared<int>(0);
  // Counts faults only. A task that finishes normally reaches the handler in `spawn` with a null
  // exception and returns before `on_fault`, and a dropped task never reaches it.
  std::atomic<int> reports{0};
  {
    auto runtime = make_runtime(2);
    for (int i = 0; i < 3; ++i) {
      runtime->spawn(task([held]() -> Task<> {
                       // An expiry at the end of time keeps the task suspended until its frame is
                       // destroyed.
                       asio::steady_timer never(co_await asio::this_coro::executor,
                                                asio::steady_timer::time_point::max());
                       co_await never.async_wait(asio::use_awaitable);
                     }),
                     [&](const std::string&) { reports.fetch_add(1); });
    }
    // Tasks inside blocking calls, one of them queued behind the two busy blocking threads; they are
    // let go as the runtime ends, whether or not they resume before it stops.
    Latch release(1);
    for (int i = 0; i < 3; ++i) {
      runtime->spawn(task([&runtime, &release, held]() -> Task<> {
                       co_await runtime->blocking([&release] { release.wait(); });
                     }),
                     [&](const std::string&) { reports.fetch_add(1); });
    }
    // One reference here, three in the timer tasks and three in the blocking tasks make 7. The
    // closures are moved into their task frames, so no extra copies are counted.
    ASSERT_TRUE(eventually([&] { return held.use_count() == 7; }));
    release.count_down();
  }
  // Back to the single local reference: each of the six frames has been destroyed, whether its
  // task ended or was dropped.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(reports.load(), 0);
}

// --- the lock ---

TEST(AsyncLock, TryFailsWhileHeldAndSucceedsOnceGivenBack) {
  AppOperations lock;
  auto first = lock.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(lock.is_held());
  EXPECT_FALSE(lock.try_acquire().has_value());

  // Moving empties the source, so `first` still contains a `Permit`, but one with no lock. When it
  // is destroyed it gives nothing back, and the permit is released once.
  Permit moved = std::move(*first);
  EXPECT_FALSE(static_cast<bool>(*first));
  EXPECT_FALSE(lock.try_acquire().has_value()) << "moving the permit keeps it held";
  moved.release();
  EXPECT_FALSE(lock.is_held());
  EXPECT_TRUE(lock.try_acquire().has_value());
  EXPECT_FALSE(lock.is_held()) << "a temporary permit gives itself back";
}

TEST(AsyncLock, ThousandTasksOnTwoThreadsNeverHoldItTogether) {
  constexpr int kTasks = 1000;
  AppOperations lock;
  std::atomic<int> inside{0}, most_inside{0}, finished{0};
  std::atomic<bool> try_succeeded_while_held{false};
  Latch done(kTasks);
  {
    auto runtime = make_runtime(2);
    for (int i = 0; i < kTasks; ++i) {
      runtime->spawn(task([&]() -> Task<> {
                       Permit permit = co_await lock.acquire();
                       // `fetch_add` returns the earlier value, so a lone holder computes 0 + 1 =
                       // 1, while a second one inside at the same time would compute 2.
                       int now = inside.fetch_add(1) + 1;
                       // Raises `most_inside` to `now` if that is larger. A failed exchange
                       // reloads `seen`, so the loop ends as soon as another task has stored a
                       // value at least as high.
                       for (int seen = most_inside.load(); now > seen;) {
                         if (most_inside.compare_exchange_weak(seen, now)) break;
                       }
                       if (lock.try_acquire()) try_succeeded_while_held = true;
                       co_await yield_now();  // hold it across a suspension
                       inside.fetch_sub(1);
                       finished.fetch_add(1);
                       done.count_down();
                     }),
                     no_fault());
    }
    // The last task counts down while its permit is still in its frame. The lock is checked after
    // the block because by then the runtime has joined its threads and destroyed the frames that
    // were left.
    done.wait();
  }
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_FALSE(try_succeeded_while_held.load());
  EXPECT_FALSE(lock.is_held());
  EXPECT_EQ(lock.waiter_count(), 0u);
}

// Releasing the permit starts a chain: task 0 gets it, and the end of each frame hands it to the
// next in the queue, giving the order 0, 1, up to 7.
TEST(AsyncLock, WaitersAreServedFirstInFirstOut) {
  constexpr int kWaiters = 8;
  AppOperations lock;
  auto runtime = make_runtime(2);
  auto held = lock.try_acquire();
  ASSERT_TRUE(held.has_value());

  std::mutex order_mutex;
  std::vector<int> order;
  Latch done(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    runtime->spawn(task([&, i]() -> Task<> {
                     Permit permit = co_await lock.acquire();
                     {
                       std::lock_guard guard(order_mutex);
                       order.push_back(i);
                     }
                     // The permit is still held over this suspension, so a later waiter would have
                     // a chance to overtake if the lock let it through.
                     co_await yield_now();
                     done.count_down();
                   }),
                   no_fault());
    // Queue them one at a time so the arrival order is known.
    ASSERT_TRUE(eventually([&] { return lock.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  held->release();
  done.wait();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

// The fault unwinds the first task's frame, and the destructor of its `Permit` hands the lock on.
// Without that, the second task would wait forever.
TEST(AsyncLock, AFaultingHolderGivesThePermitToTheNextWaiter) {
  AppOperations lock;
  auto runtime = make_runtime(2);
  auto held = lock.try_acquire();
  ASSERT_TRUE(held.has_value());

  Latch faulted(1), next_served(1);
  runtime->spawn(task([&]() -> Task<> {
                   Permit permit = co_await lock.acquire();
                   raise_fault("assertion failed: holder");
                 }),
                 [&](const std::string&) { faulted.count_down(); });
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
  runtime->spawn(task([&]() -> Task<> {
                   Permit permit = co_await lock.acquire();
                   next_served.count_down();
                 }),
                 no_fault());
  // Both are queued before the release, with the faulting task in front, so the second can only be
  // served through the first one's unwinding.
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 2; }));
  held->release();
  faulted.wait();
  next_served.wait();
  // The second task counts down before its own permit ends, so the lock can still be held for a
  // moment here.
  EXPECT_TRUE(eventually([&] { return !lock.is_held(); }));
}

// The permit belongs to the test's thread and outlives the runtime, so the waiters are destroyed
// while still queued. Each one's `WaiterExit` unlinks it, taking the count from 3 to 0 without
// touching the permit.
TEST(AsyncLock, WaitersOfDroppedTasksLeaveTheQueue) {
  AppOperations lock;
  auto held = lock.try_acquire();
  ASSERT_TRUE(held.has_value());
  std::atomic<int> served{0};
  {
    auto runtime = make_runtime(2);
    for (int i = 0; i < 3; ++i) {
      runtime->spawn(task([&]() -> Task<> {
                       Permit permit = co_await lock.acquire();
                       served.fetch_add(1);
                     }),
                     no_fault());
    }
    ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 3; }));
  }  // the runtime drops the three waiting tasks
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_TRUE(lock.is_held());
  held->release();
  EXPECT_FALSE(lock.is_held()) << "no dropped waiter kept the permit";
  EXPECT_EQ(served.load(), 0);
}

// Here the holder is dropped too. If its frame goes first, the permit is granted to a waiter that
// can no longer resume, and that waiter's `WaiterExit` passes it on until the queue is empty and
// the lock is free. If the waiters go first, they just unlink and the holder's permit frees the
// lock.
TEST(AsyncLock, DroppedHolderAndWaitersLeaveTheLockFree) {
  AppOperations lock;
  std::atomic<bool> holding{false};
  {
    auto runtime = make_runtime(2);
    runtime->spawn(task([&]() -> Task<> {
                     Permit permit = co_await lock.acquire();
                     holding = true;
                     asio::steady_timer never(co_await asio::this_coro::executor,
                                              asio::steady_timer::time_point::max());
                     co_await never.async_wait(asio::use_awaitable);
                   }),
                   no_fault());
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    for (int i = 0; i < 3; ++i) {
      runtime->spawn(task([&]() -> Task<> {
                       Permit permit = co_await lock.acquire();
                       ADD_FAILURE() << "a waiter ran after its runtime ended";
                     }),
                     no_fault());
    }
    ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 3; }));
  }
  // Whichever frame went first, the permit was passed along and let go.
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_FALSE(lock.is_held());
}

// A thread-blocking lock would park both io threads here (one in the holder's blocking call, one
// in a waiter) and the unrelated task could never answer.
TEST(AsyncLock, WaitersYieldSoAnUnrelatedTaskAnswersWhileTheHolderBlocks) {
  AppOperations lock;
  auto runtime = make_runtime(2);
  // `all_done` expects 4: the holder and its three waiters. The unrelated task reports through its
  // own flag.
  Latch holder_in(1), release_holder(1), all_done(4);
  std::atomic<bool> unrelated_answered{false};
  runtime->spawn(task([&]() -> Task<> {
                   Permit permit = co_await lock.acquire();
                   holder_in.count_down();
                   release_holder.wait();  // blocks this io thread, as a bridge start does
                   all_done.count_down();
                 }),
                 no_fault());
  holder_in.wait();
  for (int i = 0; i < 3; ++i) {
    runtime->spawn(task([&]() -> Task<> {
                     Permit permit = co_await lock.acquire();
                     all_done.count_down();
                   }),
                   no_fault());
  }
  // The holder occupies one of the two io threads, so all three waiters were queued by the other,
  // which is free again once they have suspended.
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 3; }));
  runtime->spawn(task([&]() -> Task<> {
                   co_await yield_now();
                   unrelated_answered = true;
                 }),
                 no_fault());
  // The holder is released only after the answer (or after giving up on it).
  const bool answered_while_held = eventually([&] { return unrelated_answered.load(); });
  EXPECT_TRUE(lock.is_held());
  // Comes before the answer is judged, so the holder is let go even when no answer came; otherwise
  // the wait on `all_done` would never end.
  release_holder.count_down();
  EXPECT_TRUE(answered_while_held);
  all_done.wait();
  EXPECT_TRUE(eventually([&] { return !lock.is_held(); }));
}

}  // namespace
}  // namespace nyra
