#include "base/core/address_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace nyra {
namespace {

using namespace std::chrono_literals;

// Two ways of sleeping on a word and waking one sleeper: ours, and the standard library's, kept
// to show the lost wake-ups that made ours necessary (MinGW-w64 builds under Wine).
struct OwnWait {
  static void wait(const WaitWord& word, std::uint32_t old) { wait_while_equal(word, old); }
  static void wake(WaitWord& word) { wake_one(word); }
  static void wake_everyone(WaitWord& word) { wake_all(word); }
};
struct StandardWait {
  static void wait(const WaitWord& word, std::uint32_t old) { word.wait(old); }
  static void wake(WaitWord& word) { word.notify_one(); }
  static void wake_everyone(WaitWord& word) { word.notify_all(); }
};

// Two threads hand a turn back and forth through one word, each waking the other with a single
// wake-up. A lost wake-up leaves both asleep: a watchdog that sees no turn pass for two seconds
// counts it and wakes everyone, so the run ends and reports how many were lost instead of hanging.
template <typename Wait>
std::uint32_t lost_wake_ups(std::uint32_t rounds) {
  WaitWord turn{0};  // even: the first thread's turn, odd: the second's
  WaitWord finished{0};
  std::uint32_t lost = 0;
  std::thread watchdog([&] {
    std::uint32_t last = turn.load();
    while (!wait_while_equal_for(finished, 0, 2s)) {
      const std::uint32_t now = turn.load();
      if (now == last) {
        ++lost;
        Wait::wake_everyone(turn);
      }
      last = now;
    }
  });
  auto player = [&](std::uint32_t parity) {
    for (std::uint32_t round = 0; round < rounds; ++round) {
      const std::uint32_t mine = 2 * round + parity;
      for (std::uint32_t seen = turn.load(); seen != mine; seen = turn.load()) {
        Wait::wait(turn, seen);
      }
      turn.store(mine + 1);
      Wait::wake(turn);
    }
  };
  std::thread second(player, 1);
  player(0);
  second.join();
  finished.store(1);
  wake_all(finished);
  watchdog.join();
  EXPECT_EQ(turn.load(), 2 * rounds);
  return lost;
}

TEST(AddressWaitTest, SingleWakeUpsAreNeverLost) { EXPECT_EQ(lost_wake_ups<OwnWait>(20000), 0u); }

// Not part of the suite: fails under Wine with the MinGW-w64 build (run it with
// --gtest_also_run_disabled_tests --gtest_filter='*StandardLibrary*').
TEST(AddressWaitTest, DISABLED_StandardLibraryLosesSingleWakeUps) {
  EXPECT_EQ(lost_wake_ups<StandardWait>(20000), 0u);
}

TEST(AddressWaitTest, TimedWaitReportsChangeOrTimeOut) {
  WaitWord word{7};
  // A word that already differs ends the wait at once, even with no time to wait.
  EXPECT_TRUE(wait_while_equal_for(word, 6, 0s));
  // An unchanged word waits out the whole time-out, not less.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_while_equal_for(word, 7, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A change made while the waiter sleeps ends the wait long before its time-out.
  std::thread changer([&] {
    word.store(8);
    wake_one(word);
  });
  EXPECT_TRUE(wait_while_equal_for(word, 7, 600s));
  changer.join();
}

TEST(AddressWaitTest, WakeAllWakesEverySleeper) {
  constexpr int kSleepers = 8;
  WaitWord gate{0};
  Latch asleep(kSleepers);
  Latch woken(kSleepers);
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&] {
      asleep.count_down();
      wait_while_equal(gate, 0);
      woken.count_down();
    });
  }
  asleep.wait();
  gate.store(1);
  wake_all(gate);
  woken.wait();
  EXPECT_TRUE(woken.try_wait());
  for (auto& sleeper : sleepers) sleeper.join();
}

TEST(AddressWaitTest, LatchPublishesWhatTheCountersWrote) {
  // Each round starts a fresh latch: the waiter must see every counter's write once it is through.
  constexpr int kThreads = 4;
  for (int round = 0; round < 200; ++round) {
    std::vector<int> written(kThreads, 0);
    Latch done(kThreads);
    std::vector<std::thread> counters;
    for (int i = 0; i < kThreads; ++i) {
      counters.emplace_back([&, i] {
        written[i] = round + 1;
        done.arrive_and_wait();
      });
    }
    done.wait();
    for (int i = 0; i < kThreads; ++i) ASSERT_EQ(written[i], round + 1) << "round " << round;
    for (auto& counter : counters) counter.join();
  }
}

}  // namespace
}  // namespace nyra
