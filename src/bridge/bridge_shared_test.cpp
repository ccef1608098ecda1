#include "src/bridge/bridge_shared.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/core/fault.h"
#include "base/core/named_thread.h"

namespace nyra {
namespace {

TEST(BridgeStatusJson, FreshRecordHasTheThirtyKeysInOrder) {
  BridgeShared shared;
  EXPECT_EQ(
      serialize_bridge_status(bridge_status_snapshot(shared)),
      R"({"enabled":false,"waitingForApp":false,"running":false,"inputName":null,)"
      R"("outputName":null,"internalOutputName":null,"virtualMicrophoneBackend":null,)"
      R"("virtualMicrophoneName":null,"mirrorEnabled":false,"virtualMicrophoneAvailable":false,)"
      R"("inputLevelDb":-120.0,"outputLevelDb":-120.0,"localSnrDb":null,"speechActive":false,)"
      R"("speechControlActive":false,"vadProbability":0.0,"ncProcessedFrames":0,)"
      R"("ncSkippedFrames":0,"preRollFrames":0,"speechDetectionWarning":false,)"
      R"("ncMissingFrames":0,"ncAdmissionSkippedFrames":0,"processedFrames":0,)"
      R"("underrunFrames":0,"startupSilenceFrames":0,"captureDiscontinuityFrames":0,)"
      R"("maxProcessingMs":0.0,"droppedFrames":0,"queuedFrames":0,"lastError":null})");
}

TEST(BridgeStatusJson, NumbersTextsAndNonFiniteValues) {
  BridgeShared shared;
  shared.local_snr_db = -3.5f;
  raise_max_processing_us(shared, 1500);
  raise_max_processing_us(shared, 900);  // a smaller value never lowers the maximum
  shared.input_level_db = std::numeric_limits<float>::infinity();
  shared.vad_probability = 0.1f;
  store_text(shared.input_name, "input name lock", "Микрофон \"USB\"");
  *shared.virtual_microphone_backend.lock().value() = VirtualMicrophoneBackend::kVbCable;
  auto json =
      nlohmann::ordered_json::parse(serialize_bridge_status(bridge_status_snapshot(shared)));
  EXPECT_EQ(json.size(), 30u);
  EXPECT_EQ(json["localSnrDb"], -3.5);
  EXPECT_EQ(json["maxProcessingMs"], 1.5);
  EXPECT_TRUE(json["inputLevelDb"].is_null());
  EXPECT_EQ(json["inputName"], "Микрофон \"USB\"");
  EXPECT_EQ(json["virtualMicrophoneBackend"], "vbCable");
  EXPECT_EQ(json_float(0.1f), "0.1");  // shortest form of the float, not of its double widening

  shared.local_snr_db = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(bridge_status_snapshot(shared).local_snr_db.has_value());
}

TEST(BridgeShared, SetErrorClearsFlagsAndReplacesTheText) {
  BridgeShared shared;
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
  EXPECT_EQ(serialize_bridge_status(bridge_status_snapshot(shared)),
            serialize_bridge_status(bridge_status_snapshot(fresh)));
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
    BridgeShared shared;
    auto writer = NamedThread::spawn("writer", [&] {
      auto guard = (shared.*c.slot).lock();
      **guard = "half";
      raise_fault("writer failed");
    });
    ASSERT_TRUE(writer.has_value());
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
