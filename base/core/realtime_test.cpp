#include "base/core/realtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace nyra {
namespace {

// Raised where permitted (this machine's tests may run with or without the privilege), and always
// back to the class the thread had once released.
TEST(RealtimeScheduling, RaisesWherePermittedAndRestores) {
  std::thread([] {
    const int before = sched_getscheduler(0);
    {
      RealtimeScheduling held = RealtimeScheduling::raise(kWorkerThreadPriority);
      if (held.active()) {
        EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO);
        sched_param param{};
        int policy = 0;
        pthread_getschedparam(pthread_self(), &policy, &param);
        EXPECT_EQ(param.sched_priority, kWorkerThreadPriority);
        RealtimeScheduling moved = std::move(held);
        EXPECT_FALSE(held.active());
        EXPECT_TRUE(moved.active());
      } else {
        EXPECT_EQ(sched_getscheduler(0), before);
      }
    }
    EXPECT_EQ(sched_getscheduler(0), before);
  }).join();
}

// An out-of-range priority is refused by the system and leaves the thread as it was.
TEST(RealtimeScheduling, ARefusalIsIgnored) {
  std::thread([] {
    const int before = sched_getscheduler(0);
    RealtimeScheduling held = RealtimeScheduling::raise(1000);
    EXPECT_FALSE(held.active());
    EXPECT_EQ(sched_getscheduler(0), before);
  }).join();
}

}  // namespace
}  // namespace nyra
