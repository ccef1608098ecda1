/*
 * Checks the readers' accepted forms and refusal sentences, the file rules behind each noise
 * mode's availability, and the exact JSON of the records. The availability tests build a temporary
 * resource folder and add files step by step, asking again after each change. The refusal and JSON
 * texts are compared word for word, so a change in wording or key order fails here.
 */
#include "src/lib/command_records.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/nc_resources/nc_files.h"

namespace nyra {
namespace {

using nlohmann::json;

TEST(NoiseModeReader, AcceptsAndRefusesAsTheJsonReaderDoes) {
  // A case with a mode expects success and leaves `error` unused; a case without one expects
  // exactly that sentence.
  struct Case {
    const char* json_text;
    std::optional<NoiseMode> mode;
    const char* error;
  };
  const Case cases[] = {
      {R"("balanced")", NoiseMode::kBalanced, ""},
      {R"("passthrough")", NoiseMode::kPassthrough, ""},
      {R"({"strongest":null})", NoiseMode::kStrongest, ""},
      {R"("Balanced")", std::nullopt,
       "unknown variant `Balanced`, expected one of `balanced`, `proven`, `strongest`, `basic`, "
       "`passthrough`"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"basic":null,"proven":null})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"loud":null})", std::nullopt,
       "unknown variant `loud`, expected one of `balanced`, `proven`, `strongest`, `basic`, "
       "`passthrough`"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {R"([])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto got = read_noise_mode(json::parse(c.json_text));
    if (c.mode) {
      ASSERT_TRUE(got.has_value()) << c.json_text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.mode) << c.json_text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json_text;
      EXPECT_EQ(got.error().message, c.error) << c.json_text;
    }
  }
  // A non-null member value is refused too (wording is the reader's own).
  EXPECT_FALSE(read_noise_mode(json::parse(R"({"strongest":1})")).has_value());
}

TEST(NoiseModeReader, OptionalFormTreatsAbsentAndNullAsNotGiven) {
  // A null pointer stands for a key missing from the arguments, the JSON null below for a key that
  // is present but empty.
  EXPECT_EQ(read_optional_noise_mode(nullptr).value(), std::nullopt);
  json null_value = nullptr;
  EXPECT_EQ(read_optional_noise_mode(&null_value).value(), std::nullopt);
  json proven = "proven";
  EXPECT_EQ(read_optional_noise_mode(&proven).value(), NoiseMode::kProven);
}

TEST(BackendReader, RequiredFormRefusesNullAndOtherBackends) {
  EXPECT_EQ(read_virtual_microphone_backend(json("vbCable")).value(),
            VirtualMicrophoneBackend::kVbCable);
  // Null is a type error here, not "not given", because this reader has no optional form.
  EXPECT_EQ(read_virtual_microphone_backend(json(nullptr)).error().message,
            "invalid type: unit value, expected string or map");
  EXPECT_EQ(read_virtual_microphone_backend(json("orvalisDriver")).error().message,
            "unknown variant `orvalisDriver`, expected `vbCable`");
}

// Ties `to_string` to the reader: a mode whose written name is not accepted back fails here.
TEST(NoiseModeJson, RoundTripsEveryMode) {
  for (NoiseMode mode : kAllNoiseModes) {
    EXPECT_EQ(read_noise_mode(json(std::string(to_string(mode)))).value(), mode);
  }
}

// Gives each test its own temporary folder with an empty `nc` folder inside, and removes it
// afterwards.
class Availability : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the tests of one run apart. The seed can repeat between runs, hence the
    // removal of leftovers before the folder is created.
    root_ = std::filesystem::temp_directory_path() /
            ("nyra-avail-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "nc");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // One byte of content is enough, because availability looks at presence and not at what a file
  // holds.
  void touch(std::string_view name) { std::ofstream(root_ / "nc" / std::string(name)) << "x"; }
  // Lists the available modes in row order with a space after each, so one comparison covers both
  // the set and its order.
  std::string available_modes() {
    std::string out;
    for (const auto& row : collect_noise_modes(root_)) {
      if (row.available) out += std::string(to_string(row.id)) + " ";
    }
    return out;
  }
  std::filesystem::path root_;
};

// The steps build on each other: the speech model alone adds nothing, and the runtime library then
// opens the two modes that need no further model.
TEST_F(Availability, FollowsTheFilesOfEachMode) {
  EXPECT_EQ(available_modes(), "passthrough ");
  touch(kNcFiles.speech_model);
  EXPECT_EQ(available_modes(), "passthrough ");  // runtime still missing
  touch(kNcFiles.runtime_library);
  EXPECT_EQ(available_modes(), "proven basic passthrough ");
  touch(kNcFiles.balanced_model);
  // A folder bearing the model's name must not make the strongest mode available.
  std::filesystem::create_directory(root_ / "nc" / std::string(kNcFiles.strongest_model));
  EXPECT_EQ(available_modes(), "balanced proven basic passthrough ");  // a folder is not a file
}

// Everything except the companion library is put in place first, so the two refusals can only come
// from its absence. Proven and basic do not need it and are available from the start.
TEST_F(Availability, WindowsStreamingModesAlsoNeedTheCompanionLibrary) {
  for (auto name : {"speech.onnx", "onnxruntime.dll", "balanced.onnx", "strongest.onnx"})
    touch(name);
  // Passing the Windows table explicitly lets this run on other platforms too.
  auto windows = [&](NoiseMode m) { return noise_mode_availability(m, root_, kWindowsNcFiles); };
  EXPECT_FALSE(windows(NoiseMode::kBalanced));
  EXPECT_FALSE(windows(NoiseMode::kStrongest));
  EXPECT_TRUE(windows(NoiseMode::kProven));
  EXPECT_TRUE(windows(NoiseMode::kBasic));
  touch("DirectML.dll");
  EXPECT_TRUE(windows(NoiseMode::kBalanced));
  EXPECT_TRUE(windows(NoiseMode::kStrongest));
}

TEST(AppInfoJson, WithoutResourceFolderOnlyPassthroughIsAvailable) {
  // Without a folder no file is looked up, so the text does not depend on the machine. The version
  // and build fingerprint are spelled out below and must change together with the build's
  // definitions.
  const std::string text = to_json(make_app_info(std::nullopt));
  EXPECT_EQ(
      text,
      R"({"version":"0.1.11","driverDev":false,"noiseModes":[)"
      R"({"id":"balanced","label":"Balanced","description":"The everyday choice for calls","available":false},)"
      R"({"id":"proven","label":"Balanced · proven","description":"The previous processor, for comparison","available":false},)"
      R"({"id":"strongest","label":"Strongest","description":"More suppression, higher processing load","available":false},)"
      R"({"id":"basic","label":"Basic","description":"Light processing for steady noise","available":false},)"
      R"({"id":"passthrough","label":"No processing","description":"Your microphone unchanged","available":true}],)"
      R"("defaultNoiseMode":"balanced","updatesConfigured":true,"buildFingerprint":"8360112a6948-ci279",)"
      R"("platform":")" +
          std::string(kPlatform) + R"("})");
  // Counts bytes, not characters: 8 + 1 + 2 + 1 + 6 = 18, the middle dot taking two in UTF-8.
  EXPECT_EQ(std::string_view("Balanced \u00b7 proven").size(), 18u);
}

TEST(AppInfoJson, ThePlatformGivenIsTheLastField) {
  const std::string text = to_json(make_app_info(std::nullopt, kWindowsPlatform));
  // The closing brace in the expected ending proves that no field follows the platform.
  EXPECT_TRUE(text.ends_with(R"("buildFingerprint":"8360112a6948-ci279","platform":"windows"})"))
      << text;
}

TEST(RecordsJson, InvalidUtf8IsReplacedNotThrown) {
  // \xFF is invalid anywhere, and \xC3 lacks its second byte because "(" follows. Both must become
  // U+FFFD, with the "(" kept.
  const NoiseModeInfo row{NoiseMode::kBasic, "Basic \xFF", "\xC3\x28", true};
  std::string text;
  ASSERT_NO_THROW(text = to_json(row));
  EXPECT_EQ(text,
            "{\"id\":\"basic\",\"label\":\"Basic \xEF\xBF\xBD\",\"description\":\"\xEF\xBF\xBD(\","
            "\"available\":true}");
}

}  // namespace
}  // namespace nyra
