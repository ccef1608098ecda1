#include "platform/system/windows/windows_single_instance.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/system/windows/testing/probe.h"

namespace nyra::system {
namespace {

using namespace std::chrono_literals;

// Named objects outlive a test only while a handle is open, but parallel test processes share the
// session: each test takes an id of its own.
std::string unique_id(std::string_view test) {
  return "app.test.nc-" + std::string(test) + "-" + std::to_string(::GetCurrentProcessId());
}

std::string error_of(const Result<InstanceClaim>& claim) {
  return claim ? std::string("claimed") : claim.error().message;
}

TEST(WindowsSingleInstance, ASecondProcessSignalsTheFirstAndAReleasedLeaseIsFreeAgain) {
  const std::string id = unique_id("two-processes");
  auto first = make_windows_single_instance()->claim(id);
  ASSERT_TRUE(first.has_value()) << error_of(first);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(*first));
  auto& holder = std::get<FirstInstance>(*first);
  EXPECT_EQ(holder.channel->wait(0ms), ActivationChannel::Wait::kTimedOut);

  // Two later starts before the holder wakes make one activation (the event is auto-reset).
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testing::run_and_wait(testing::system_probe_path(), "claim " + id), 10u);
  }
  EXPECT_EQ(holder.channel->wait(5000ms), ActivationChannel::Wait::kSignalled);
  EXPECT_EQ(holder.channel->wait(0ms), ActivationChannel::Wait::kTimedOut);

  // The holder's own signal wakes its waiter, as the listener's stop does.
  ASSERT_TRUE(holder.channel->signal().has_value());
  EXPECT_EQ(holder.channel->wait(5000ms), ActivationChannel::Wait::kSignalled);

  // After release (twice: it is idempotent) the next start is the first; its objects end with it.
  holder.lease->release();
  holder.lease->release();
  EXPECT_EQ(testing::run_and_wait(testing::system_probe_path(), "claim " + id), 0u);
  EXPECT_EQ(holder.channel->wait(0ms), ActivationChannel::Wait::kTimedOut);
}

TEST(WindowsSingleInstance, AClaimInTheSameProcessSeesTheHolderAndDroppingTheLeaseFreesIt) {
  const std::string id = unique_id("one-process");
  auto objects = make_windows_single_instance();
  auto first = objects->claim(id);
  ASSERT_TRUE(first.has_value()) << error_of(first);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(*first));
  auto second = objects->claim(id);
  ASSERT_TRUE(second.has_value()) << error_of(second);
  EXPECT_TRUE(std::holds_alternative<OtherInstance>(*second));
  EXPECT_EQ(std::get<FirstInstance>(*first).channel->wait(5000ms),
            ActivationChannel::Wait::kSignalled);

  std::get<FirstInstance>(*first).lease.reset();
  auto third = objects->claim(id);
  ASSERT_TRUE(third.has_value()) << error_of(third);
  EXPECT_TRUE(std::holds_alternative<FirstInstance>(*third));
}

TEST(WindowsSingleInstance, AnIdTheNamespaceRefusesFailsWithTheEventSentence) {
  // A backslash makes the name a path into a namespace that does not exist.
  auto claimed = make_windows_single_instance()->claim("no\\such\\namespace");
  ASSERT_FALSE(claimed.has_value());
  EXPECT_TRUE(claimed.error().message.starts_with("Cannot create instance activation event: "))
      << claimed.error().message;
  EXPECT_TRUE(claimed.error().message.ends_with(")")) << claimed.error().message;
}

}  // namespace
}  // namespace nyra::system
