/*
 * Pins down the exact status text, the treatment of non-finite numbers and malformed names, and
 * the match between the text and value forms. Most tests set fields by hand and serialise the
 * record; one runs a simulated bridge, so that a device name travels from the endpoint to the
 * status.
 */
#include "src/lib/bridge_status_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "src/bridge/testing/bridge_test_rig.h"

namespace nyra {
namespace {

// Comparing the whole text catches a renamed, moved or added key. It also shows that a zero float
// prints as 0.0 and a zero counter as 0.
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
  // The maximum goes in as microseconds and comes out as milliseconds: 1500 is reported as 1.5,
  // which a float holds exactly, so plain equality works below.
  raise_max_processing_us(shared, 1500);
  raise_max_processing_us(shared, 900);  // a smaller value never lowers the maximum
  // This level is a plain float, so infinity stays in the record and becomes null on writing.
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

  // The optional ratio differs from the level above: the snapshot itself already drops a
  // non-finite value.
  shared.local_snr_db = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(bridge_status_snapshot(shared).local_snr_db.has_value());
}

// Device names are the system's bytes; one that is not UTF-8 must not end the program when the
// status is serialised (outside any thread launcher).
TEST(BridgeStatusJson, AnInvalidUtf8DeviceNameIsReplaced) {
  bridge_testing::RigOptions options;
  for (auto& endpoint : options.config.endpoints) {
    // \xC3 announces a two-byte character, but \x28 is a plain "(" and cannot continue it; \xFF
    // never occurs in UTF-8.
    if (endpoint.id == audio::sim::kDefaultMicrophoneId) endpoint.name = "Mic \xC3\x28 \xFF";
  }
  bridge_testing::BridgeRig rig(std::move(options));
  ASSERT_TRUE(rig.start().has_value());
  std::string text;
  ASSERT_NO_THROW(text = serialize_bridge_status(rig.manager->status()));
  // Both bad bytes become U+FFFD (EF BF BD), and the "(" between them survives.
  EXPECT_NE(text.find("\"inputName\":\"Mic \xEF\xBF\xBD( \xEF\xBF\xBD\""), std::string::npos)
      << text;
  ASSERT_TRUE(rig.manager->stop().has_value());
}

TEST(BridgeStatusJson, TheValueWritesAsTheRecordsText) {
  BridgeShared shared;
  const BridgeStatus fresh = bridge_status_snapshot(shared);
  BridgeStatus busy = fresh;
  busy.enabled = busy.running = true;
  busy.input_name = "Микрофон (USB) \"2\"";
  busy.virtual_microphone_backend = VirtualMicrophoneBackend::kVbCable;
  busy.input_level_db = -37.25f;
  // Values such as -0.1f and 12.3f have no exact binary form, so a direct widening to double in
  // the value form would show up as extra digits.
  busy.output_level_db = -0.1f;
  busy.local_snr_db = 12.3f;
  busy.vad_probability = 0.987654f;
  busy.max_processing_ms = 1.5f;
  // Larger than 32 bits can hold, so a narrowed counter would fail the comparison.
  busy.processed_frames = 123456789012ULL;
  busy.last_error = "Выберите микрофон";
  for (const BridgeStatus& status : {fresh, busy}) {
    EXPECT_EQ(bridge_status_value(status).dump(-1, ' ', false), serialize_bridge_status(status));
  }
}

}  // namespace
}  // namespace nyra
