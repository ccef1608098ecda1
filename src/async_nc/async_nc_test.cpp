/*
 * Drives the inference thread from outside through its request and result channels, with a
 * scripted processor in place of a real one. The test thread sends requests and reads results,
 * while a shared ScriptControl lets it steer and observe the processor across threads. Requests
 * are counted in `in_flight` as they are sent, and the tests take its return to 0 as the sign that
 * the thread has dealt with them, whether processed or dropped. Waits poll with a limit, so a
 * missing event fails a test instead of hanging it. The tests at the end use the channels alone,
 * on one thread.
 */
#include "src/async_nc/async_nc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "src/async_nc/testing/scripted_doubles.h"
#include "testing/eventually.h"

namespace nyra {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScriptControl;
using testing::ScriptedProcessor;

// Gives each hop its own level, so that one output sample tells which request it came from: k = 0
// gives 0.001 and k = 7 gives 0.008. The + 1 keeps hop 0 distinct from the silence in a fresh
// history.
float marker(int k) { return static_cast<float>(k + 1) / 1000.0f; }

ProcessorFactory scripted(const std::shared_ptr<ScriptControl>& control) {
  return [control]() -> Result<std::unique_ptr<AudioProcessor>> {
    return std::make_unique<ScriptedProcessor>(control);
  };
}

// An inference thread serving a scripted processor, driven the way the source pipeline drives it.
class InferenceThreadTest : public ::testing::Test {
 protected:
  // The latency has to be set before the factory runs, because the scripted processor sizes its
  // history from it when constructed.
  void start(std::size_t latency = 0) {
    control_->latency = latency;
    auto started = start_async_nc(scripted(control_), 5000ms);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_EQ(started->latency, latency);
    link_.emplace(std::move(started->link));
  }
  AsyncNcShared& shared() { return *link_->shared; }

  // The count goes up before the send because the thread may finish the request, and lower the
  // count, before `try_send` returns. The request carries the generation given here, which a test
  // may choose to differ from the shared one.
  void send(std::uint64_t generation, int k) {
    NcRequest request;
    request.samples.fill(marker(k));
    request.generation = generation;
    shared().in_flight.fetch_add(1);
    ASSERT_EQ(link_->requests->try_send(request), SendStatus::kSent);
  }
  // Polls instead of blocking, so that "no result" becomes nullopt once `limit` has passed. Tests
  // that expect silence pass a short limit, since they always wait it out.
  std::optional<NcResult> next_result(std::chrono::milliseconds limit = 3000ms) {
    NcResult result;
    if (eventually([&] { return link_->results.try_receive(result) == ReceiveStatus::kReceived; },
                   limit)) {
      return result;
    }
    return std::nullopt;
  }
  std::optional<std::string> stored_error() { return **shared().error.lock(); }
  // Also false once shutdown has emptied the thread handle, so it is meant for threads that end by
  // themselves.
  bool thread_finished() { return link_->thread.has_value() && link_->thread->is_finished(); }

  std::shared_ptr<ScriptControl> control_ = std::make_shared<ScriptControl>();
  std::optional<AsyncNcLink> link_;
};

// With latency 3, call n returns the input of call n - 3, so calls 1 to 3 give only silence. Six
// requests therefore yield three results, for hops 0 to 2, while hops 3 to 5 stay in the
// processor's history.
TEST_F(InferenceThreadTest, LatencyDiscardsTheFirstResultsOfEachGeneration) {
  start(3);
  for (int k = 0; k < 6; ++k) send(0, k);
  for (int k = 0; k < 3; ++k) {
    auto result = next_result();
    ASSERT_TRUE(result.has_value());
    // The first result sent carries the first request's hop.
    EXPECT_FLOAT_EQ(result->samples[0], marker(k) * control_->gain) << k;
    EXPECT_EQ(result->generation, 0u);
  }
  EXPECT_FALSE(next_result(50ms).has_value());
  EXPECT_TRUE(eventually([&] { return shared().in_flight.load() == 0; }));
  // All six hops count as processed, including the three whose output was discarded.
  EXPECT_EQ(shared().processed_samples.load(), 6 * kHopSize);
  EXPECT_EQ(control_->reset_calls.load(), 1u);

  // A new generation resets once and discards three more.
  shared().generation.store(1);
  // The shared generation was moved first, so these requests are current when the thread takes
  // them. Latency uses up three of the four, leaving one result for hop 10: 0.011 × 0.5 = 0.0055.
  for (int k = 10; k < 14; ++k) send(1, k);
  auto result = next_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_FLOAT_EQ(result->samples[0], marker(10) * control_->gain);
  EXPECT_EQ(result->generation, 1u);
  EXPECT_EQ(control_->reset_calls.load(), 2u);
}

TEST_F(InferenceThreadTest, RequestsOfAnAbandonedGenerationAreDroppedUnprocessed) {
  start(0);
  shared().generation.store(5);
  control_->process_cost_us.store(100'000);  // keeps the thread busy with the first request
  send(5, 0);
  // The first request must be inside the processor before the generation moves. Otherwise it could
  // be dropped from the queue as well, and the call count would be 0 instead of 1.
  ASSERT_TRUE(eventually([&] { return control_->process_calls.load() == 1; }));
  for (int k = 1; k <= 3; ++k) send(5, k);
  shared().generation.store(6);
  ASSERT_TRUE(eventually([&] { return shared().in_flight.load() == 0; }));
  EXPECT_EQ(control_->process_calls.load(), 1u);  // the queued three never reached the processor
  EXPECT_FALSE(next_result(50ms).has_value());    // nor did the one in progress produce a result
  EXPECT_FALSE(stored_error().has_value());
  // The hop that did finish is not counted either, because its generation was no longer current by
  // then.
  EXPECT_EQ(shared().processed_samples.load(), 0u);

  control_->process_cost_us.store(0);
  send(6, 7);
  send(6, 8);
  auto first = next_result();
  auto second = next_result();
  ASSERT_TRUE(first && second);
  EXPECT_FLOAT_EQ(first->samples[0], marker(7) * control_->gain);
  EXPECT_FLOAT_EQ(second->samples[0], marker(8) * control_->gain);
  EXPECT_EQ(control_->reset_calls.load(), 2u);  // once for 5, once for 6
}

// One way to make a `process` call go wrong, with the error text the thread should store.
// `arrange` is a plain function pointer, so the lambdas given for it cannot capture anything.
struct FailureCase {
  const char* name;
  void (*arrange)(ScriptControl&);
  const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class InferenceFailureTest : public InferenceThreadTest,
                             public ::testing::WithParamInterface<FailureCase> {};

// The good first hop uses up call 1, so the failure scripted for call 2 hits the second request.
// The error is read only after the thread has finished, when nothing can change it any more.
TEST_P(InferenceFailureTest, CurrentGenerationStoresTheTextAndEnds) {
  start(0);
  send(0, 0);
  ASSERT_TRUE(next_result().has_value());
  GetParam().arrange(*control_);
  send(0, 1);
  ASSERT_TRUE(eventually([&] { return thread_finished(); }));
  EXPECT_EQ(stored_error(), std::optional<std::string>(GetParam().expected));
  // The failing request is counted down too, although it gave no result.
  EXPECT_EQ(shared().in_flight.load(), 0u);
  EXPECT_FALSE(next_result(20ms).has_value());
}

TEST_P(InferenceFailureTest, StaleGenerationDropsTheFailureAndServesOn) {
  start(0);
  send(0, 0);
  ASSERT_TRUE(next_result().has_value());
  // Opens a 50 ms window for changing the generation: the scripted processor spends its busy time
  // before it checks whether this call should fail.
  control_->process_cost_us.store(50'000);
  GetParam().arrange(*control_);
  send(0, 1);
  // The generation moves on while the failing request is in the processor.
  ASSERT_TRUE(eventually([&] { return control_->process_calls.load() >= 2; }));
  shared().generation.store(1);
  // The script may be cleared only after the failing request is done with; clearing it earlier
  // could let call 2 succeed, and no failure would be tested.
  ASSERT_TRUE(eventually([&] { return shared().in_flight.load() == 0; }));
  control_->fail_on_call.store(ScriptControl::kNever);
  control_->nan_on_call.store(ScriptControl::kNever);
  control_->fail_resets.store(false);
  control_->process_cost_us.store(0);
  send(1, 2);
  auto result = next_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->generation, 1u);
  EXPECT_FALSE(stored_error().has_value());
  EXPECT_FALSE(thread_finished());
}

// The first case returns an error whose text is passed on as it is. In the second, `process`
// succeeds but writes a NaN sample, so the text comes from the check on the output hop. The NaN
// that the double returns as its value by default is no failure, as the good first hop shows.
INSTANTIATE_TEST_SUITE_P(
    Failures, InferenceFailureTest,
    ::testing::Values(FailureCase{"process", [](ScriptControl& c) { c.fail_on_call.store(2); },
                                  "scripted processing failure"},
                      FailureCase{"non_finite", [](ScriptControl& c) { c.nan_on_call.store(2); },
                                  "Invalid processed speech hop"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The switch is set after start-up and still takes effect, because the reset happens when the
// first request of a generation arrives. It comes before processing, hence zero `process` calls.
TEST_F(InferenceThreadTest, FailedResetOfANewGenerationIsStored) {
  start(0);
  control_->fail_resets.store(true);
  send(0, 0);
  ASSERT_TRUE(eventually([&] { return thread_finished(); }));
  EXPECT_EQ(stored_error(), std::optional<std::string>("scripted reset failure"));
  EXPECT_EQ(control_->process_calls.load(), 0u);
}

TEST_F(InferenceThreadTest, SixtyFourUnreadResultsOverloadTheOutputQueue) {
  start(0);
  for (int k = 0; k < 65; ++k) {
    // Keeps room in the request queue, since `send` treats a full one as a test failure. Only the
    // result queue is meant to overflow, when the 65th result finds 64 unread ones.
    ASSERT_TRUE(eventually([&] { return shared().in_flight.load() < kNcRequestCapacity; }));
    send(0, k);
  }
  ASSERT_TRUE(eventually([&] { return thread_finished(); }));
  EXPECT_EQ(stored_error(), std::optional<std::string>("Noise cancellation output queue overload"));
  // Results queued before the thread ended can still be read, so draining counts exactly those
  // that fitted.
  int waiting = 0;
  NcResult result;
  while (link_->results.try_receive(result) == ReceiveStatus::kReceived) ++waiting;
  EXPECT_EQ(waiting, 64);
}

TEST_F(InferenceThreadTest, ShutdownWhileWaitingEndsPromptly) {
  start(0);
  const auto begin = std::chrono::steady_clock::now();
  async_nc_shutdown(*link_);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
  EXPECT_FALSE(link_->thread.has_value());
  EXPECT_FALSE(link_->requests.has_value());
  // Set by the processor's destructor, so finding it true here means shutdown returned only after
  // the processor was destroyed.
  EXPECT_TRUE(control_->released.load());
}

TEST_F(InferenceThreadTest, ShutdownDuringARequestEndsAfterIt) {
  start(0);
  control_->process_cost_us.store(100'000);
  send(0, 0);
  send(0, 1);
  // Without this wait, shutdown could come before the first request was taken, and the call count
  // would not be certain.
  ASSERT_TRUE(eventually([&] { return control_->process_calls.load() == 1; }));
  async_nc_shutdown(*link_);
  EXPECT_EQ(control_->process_calls.load(), 1u);  // the queued one was not started
  EXPECT_TRUE(control_->released.load());
}

struct StartCase {
  const char* name;
  std::size_t hop_size;
  std::size_t latency;
  const char* expected;  // nullptr: starts
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class InferenceStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(InferenceStartTest, ContractIsCheckedBeforeTheReply) {
  auto control = std::make_shared<ScriptControl>();
  control->hop_size = GetParam().hop_size;
  control->latency = GetParam().latency;
  auto started = start_async_nc(scripted(control), 5000ms);
  if (GetParam().expected == nullptr) {
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->latency, GetParam().latency);
  } else {
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, GetParam().expected);
    EXPECT_TRUE(control->released.load());  // the thread was joined and let go of it
  }
}

// The latency cases sit on both sides of the bound: 32 is accepted and 33 refused with the same
// hop size. The 320 case has a latency well below the bound, so only its hop size can be the
// cause.
INSTANTIATE_TEST_SUITE_P(
    Contracts, InferenceStartTest,
    ::testing::Values(StartCase{"hop_480_latency_32", 480, 32, nullptr},
                      StartCase{"hop_320", 320, 1, "Unsupported speech processing contract"},
                      StartCase{"latency_33", 480, 33, "Unsupported speech processing contract"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(InferenceStart, BuildErrorIsTheReplyUnchanged) {
  auto started = start_async_nc(
      []() -> Result<std::unique_ptr<AudioProcessor>> { return fail("Model file is missing"); });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "Model file is missing");
}

TEST(InferenceStart, SilenceBeyondTheTimeOutFailsAfterJoiningTheThread) {
  auto control = std::make_shared<ScriptControl>();
  auto factory = [control]() -> Result<std::unique_ptr<AudioProcessor>> {
    // Sleeps far past the 20 ms limit, so the processor is built only after the starter has
    // stopped waiting.
    std::this_thread::sleep_for(150ms);
    return std::make_unique<ScriptedProcessor>(control);
  };
  auto started = start_async_nc(factory, 20ms);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "Noise cancellation initialization failed");
  EXPECT_TRUE(control->released.load());  // built late, then ended and released before the reply
}

// Moving an end into a block-local variable and leaving the block runs its destructor, which
// closes that end.
TEST(HopChannel, ReportsFullAndClosedWithoutWaiting) {
  auto [sender, receiver] = make_hop_channel<int>(2);
  EXPECT_EQ(sender.try_send(1), SendStatus::kSent);
  EXPECT_EQ(sender.try_send(2), SendStatus::kSent);
  EXPECT_EQ(sender.try_send(3), SendStatus::kFull);
  int value = 0;
  EXPECT_EQ(receiver.try_receive(value), ReceiveStatus::kReceived);
  EXPECT_EQ(value, 1);
  { auto gone = std::move(sender); }
  // What was sent before the sender left is still delivered.
  EXPECT_TRUE(receiver.receive(value));
  EXPECT_EQ(value, 2);
  // Returns at once instead of waiting, because the queue is drained and the sender is gone.
  EXPECT_FALSE(receiver.receive(value));
  EXPECT_EQ(receiver.try_receive(value), ReceiveStatus::kClosed);

  auto [sender2, receiver2] = make_hop_channel<int>(1);
  { auto gone = std::move(receiver2); }
  EXPECT_EQ(sender2.try_send(1), SendStatus::kClosed);
}

// A time-out does not close the channel: the 7 sent afterwards is kept, and the next `receive_for`
// takes it. The 8 is refused because the 7 still fills the single slot.
TEST(ReplyChannel, TimesOutThenLosesTheLateReply) {
  auto [sender, receiver] = make_reply_channel<int>();
  std::optional<int> out;
  EXPECT_EQ(receiver.receive_for(10ms, out), ReplyWait::kTimedOut);
  EXPECT_TRUE(sender.send(7));
  EXPECT_FALSE(sender.send(8));  // capacity 1
  EXPECT_EQ(receiver.receive_for(10ms, out), ReplyWait::kReceived);
  EXPECT_EQ(out, 7);
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.receive_for(1000ms, out), ReplyWait::kClosed);
}

// A thread and its wrapper each hold a copy of the sending end: the channel stays open until the
// last copy is released, and a copy released early can no longer send.
TEST(ReplyChannel, ClosesWhenTheLastCopyOfTheSenderGoes) {
  auto [sender, receiver] = make_reply_channel<int>();
  std::optional<int> out;
  {
    // The copy raises the sender count to 2 and `release` lowers it to 1, so the channel stays
    // open. The released end has dropped its state, which is why its own `send` fails.
    auto copy = sender;
    sender.release();
    EXPECT_FALSE(sender.send(1));
    EXPECT_EQ(receiver.receive_for(10ms, out), ReplyWait::kTimedOut);  // the copy still holds it
  }
  EXPECT_EQ(receiver.receive_for(1000ms, out), ReplyWait::kClosed);
  EXPECT_FALSE(out.has_value());
}

}  // namespace
}  // namespace nyra
