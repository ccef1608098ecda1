/*
 * Checks that the thread's count rises by one for the int and one for the vector's buffer, then
 * stays still while both are read.
 */
#include "testing/alloc_counter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace nyra::testing {
namespace {

TEST(AllocCounter, CountsThisThreadsAllocations) {
  const auto before = thread_allocations();
  auto p = std::make_unique<int>(3);
  std::vector<int> v(10);
  EXPECT_EQ(thread_allocations() - before, 2u);
  const auto quiet = thread_allocations();
  int sum = *p + v[3];
  EXPECT_EQ(thread_allocations(), quiet);
  EXPECT_EQ(sum, 3);
}

}  // namespace
}  // namespace nyra::testing
