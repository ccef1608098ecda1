// Load failures and the once-per-process rule of ONNX Runtime. These cases depend on whether the
// runtime is already loaded, so they share one test in a binary of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/nc_resources/nc_files.h"
#include "src/speech_vad/speech_detector.h"
#include "src/streaming_onnx/streaming_onnx.h"
#include "testing/onnx_models/test_models.h"

namespace nyra {
namespace {

using nyra::testing::NcFolder;
using nyra::testing::test_model;
using ::testing::HasSubstr;

constexpr const char* kSpeechMissing =
    "Speech detection files are missing or invalid. Reinstall the complete app.";

std::string mapped_files() {
  std::ifstream maps("/proc/self/maps");
  std::string all, line;
  while (std::getline(maps, line)) all += line + "\n";
  return all;
}

TEST(OnnxEnginesLoad, FailuresAndOneRuntimePerProcess) {
  // Nothing loaded yet: the speech detector has no existence test and passes the loader's text.
  NcFolder empty;
  auto no_runtime = load_speech_model(empty.path());
  ASSERT_FALSE(no_runtime);
  EXPECT_THAT(no_runtime.error().message, HasSubstr(std::string(kNcFiles.runtime_library)));
  EXPECT_EQ(mapped_files().find("libonnxruntime"), std::string::npos);

  // A library that is not ONNX Runtime: the streaming engine wraps the loader's text.
  NcFolder impostor;
  impostor.with(kNcFiles.runtime_library, "/lib/x86_64-linux-gnu/libm.so.6")
      .with("balanced.onnx", test_model("identity.onnx"));
  auto wrong_library = streaming_onnx_load(impostor.path(), "balanced.onnx");
  ASSERT_FALSE(wrong_library);
  EXPECT_THAT(wrong_library.error().message, HasSubstr("Cannot load local audio runtime: "));
  EXPECT_THAT(wrong_library.error().message, HasSubstr("OrtGetApiBase"));

  // The streaming engine loads the runtime from its folder...
  NcFolder streaming;
  streaming.with_runtime().with("balanced.onnx", test_model("identity.onnx"));
  ASSERT_TRUE(streaming_onnx_load(streaming.path(), "balanced.onnx"));

  // ...and the speech detector reuses it, though its own folder holds another copy.
  NcFolder speech;
  std::filesystem::copy_file(nyra::testing::real_nc_folder() / kNcFiles.runtime_library,
                             speech.path() / kNcFiles.runtime_library);
  speech.with("speech.onnx", nyra::testing::real_nc_folder() / kNcFiles.speech_model);
  ASSERT_TRUE(load_speech_model(speech.path()));
  const std::string maps = mapped_files();
  EXPECT_NE(maps.find(std::filesystem::canonical(streaming.path() / kNcFiles.runtime_library)),
            std::string::npos);
  EXPECT_EQ(maps.find(speech.path().string()), std::string::npos);

  // With a runtime loaded, a missing or unreadable speech model gives the reinstall sentence.
  NcFolder no_model;
  no_model.with_runtime();
  auto missing = load_speech_model(no_model.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kSpeechMissing);
  // The runtime's reason is dropped from the sentence but written to standard error.
  NcFolder garbage;
  garbage.with_runtime().with("speech.onnx", test_model("not_a_model.onnx"));
  ::testing::internal::CaptureStderr();
  auto unreadable = load_speech_model(garbage.path());
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, kSpeechMissing);
  EXPECT_NE(written.find("speech.onnx did not load: "), std::string::npos) << written;
  EXPECT_GT(written.size(), std::string("speech.onnx did not load: \n").size()) << written;
}

}  // namespace
}  // namespace nyra
