/*
 * Takes a Mutex through normal use, a fault raised while its guard is held and a fault raised
 * after the guard is gone. The faults happen on a NamedThread, which catches them, so the test can
 * inspect the lock after the join.
 */
#include "base/core/mutex.h"

#include <gtest/gtest.h>

#include <string>

#include "base/core/fault.h"
#include "base/core/named_thread.h"

namespace nyra {
namespace {

TEST(Mutex, GuardsItsValue) {
  Mutex<std::string> slot("a");
  {
    auto guard = slot.lock();
    ASSERT_TRUE(guard.has_value());
    **guard += "b";
  }
  EXPECT_EQ(**slot.lock(), "ab");
  EXPECT_FALSE(slot.is_poisoned());
}

TEST(Mutex, FaultWhileHeldPoisonsForLaterUsers) {
  Mutex<int> slot(1);
  auto writer = NamedThread::spawn("writer", [&] {
    auto guard = slot.lock();
    **guard = 2;
    // `guard` is still in scope, so its destructor runs during the unwinding and marks the lock.
    raise_fault("writer failed mid-update");
  });
  ASSERT_TRUE(writer.has_value());
  EXPECT_TRUE(writer->join().faulted);
  EXPECT_TRUE(slot.is_poisoned());
  EXPECT_FALSE(slot.lock().has_value());
  EXPECT_FALSE(slot.lock().has_value());  // stays poisoned
}

TEST(Mutex, FaultOutsideTheLockDoesNotPoison) {
  Mutex<int> slot(1);
  auto writer = NamedThread::spawn("writer", [&] {
    { auto guard = slot.lock(); **guard = 2; }
    raise_fault("later fault");
  });
  ASSERT_TRUE(writer.has_value());
  EXPECT_TRUE(writer->join().faulted);
  EXPECT_FALSE(slot.is_poisoned());
  EXPECT_EQ(**slot.lock(), 2);
}

}  // namespace
}  // namespace nyra
