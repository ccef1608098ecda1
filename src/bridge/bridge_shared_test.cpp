/*
 * Checks the record that the bridge's threads share by changing it directly or through its
 * helpers, then comparing what bridge_status_snapshot returns. The last test needs real threads,
 * because it expects a fault to end the thread it happens on and to come back through join.
 */
#include "src/bridge/bridge_shared.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/core/fault.h"
#include "base/core/named_thread.h"

namespace nyra {
namespace {

TEST(BridgeShared, SetErrorClearsFlagsAndReplacesTheText) {
  BridgeShared shared;
  // Raised first, so that finding them false afterwards shows the error call cleared them.
  shared.enabled = shared.running = shared.waiting_for_app = true;
  bridge_set_error(shared, "first");
  bridge_set_error(shared, "second");
  auto status = bridge_status_snapshot(shared);
  EXPECT_FALSE(status.enabled || status.running || status.waiting_for_app);
  EXPECT_EQ(status.last_error, "second");
}

TEST(BridgeShared, ResetForStartRestoresTheFreshRecord) {
  BridgeShared shared, fresh;
  store_text(shared.input_name, "input name lock", "mic");
  shared.virtual_microphone_available = true;
  shared.dropped_frames = 7;
  raise_max_processing_us(shared, 42);
  shared.local_snr_db = 3.0f;
  shared.speech_detection_warning = true;
  bridge_set_error(shared, "old");
  reset_for_start(shared);
  // Comparing whole snapshots covers the fields not set above too, but only those a snapshot
  // carries.
  EXPECT_EQ(bridge_status_snapshot(shared), bridge_status_snapshot(fresh));
}

// A writer that faults mid-update poisons its slot; the next user of that slot faults with the
// lock's name, while the other slots keep working.
TEST(BridgeShared, PoisonedTextLockIsAFaultNamingTheLock) {
  struct Case {
    TextSlot BridgeShared::*slot;
    const char* lock_name;
  };
  const Case cases[] = {
      {&BridgeShared::input_name, "input name lock"},
      {&BridgeShared::output_name, "output name lock"},
      {&BridgeShared::internal_output_name, "internal output name lock"},
      {&BridgeShared::virtual_microphone_name, "virtual microphone name lock"},
      {&BridgeShared::last_error, "status error lock"},
  };
  for (const auto& c : cases) {
    // A new record for each case leaves one slot poisoned, so an earlier case's lock cannot be the
    // one reported.
    BridgeShared shared;
    auto writer = NamedThread::spawn("writer", [&] {
      auto guard = (shared.*c.slot).lock();
      **guard = "half";
      raise_fault("writer failed");
    });
    ASSERT_TRUE(writer.has_value());
    // Joining before the reader starts ensures the guard was already released by the fault, so the
    // reader meets a poisoned lock, not a held one.
    ASSERT_TRUE(writer->join().faulted);
    auto reader = NamedThread::spawn("reader", [&] { (void)bridge_status_snapshot(shared); });
    ASSERT_TRUE(reader.has_value());
    ThreadEnd end = reader->join();
    EXPECT_TRUE(end.faulted) << c.lock_name;
    EXPECT_EQ(end.message, c.lock_name);
  }
}

}  // namespace
}  // namespace nyra
