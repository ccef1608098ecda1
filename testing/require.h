// Tests that need a resource or tool (the nc folder, espeak-ng speech, the unpacked model graphs)
// skip on a developer's machine without it. Under ./test the set-up has just run, so a missing
// resource is a broken set-up: ./test sets NYRA_REQUIRE_RESOURCES=1 and the same check fails the
// test instead, naming what is missing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace nyra::testing {

// True when NYRA_REQUIRE_RESOURCES is set to anything but "0" or "".
bool resources_required();

// The files of the nc folder under `resource_folder` that are absent, for a message:
// "speech.onnx, balanced.onnx missing in /…/nc", or "no resource folder".
std::string absent_nc_files(const std::optional<std::filesystem::path>& resource_folder);

}  // namespace nyra::testing

// NYRA_REQUIRE_OR_SKIP(condition, message << …): skips, or fails under ./test, when `condition` is
// false. Use only for what the set-up provides, never for a result of the code under test.
#define NYRA_REQUIRE_OR_SKIP(condition, message)           \
  switch (0)                                               \
  case 0:                                                  \
  default:                                                 \
    if (condition) {                                       \
    } else if (::nyra::testing::resources_required())      \
      GTEST_FAIL() << "missing after set-up: " << message; \
    else                                                   \
      GTEST_SKIP() << message

// NYRA_ASSERT_LOADED_OR_SKIP(files_present, loaded, what, absent): for a test of a real engine.
// When the engine's files are absent it skips as above with `absent` as the reason; when they are
// present the load must have succeeded, and a failure fails the test with its own text, so a broken
// loader never passes as a skip.
#define NYRA_ASSERT_LOADED_OR_SKIP(files_present, loaded, what, absent)           \
  do {                                                                            \
    NYRA_REQUIRE_OR_SKIP(files_present, what << ": " << absent);                  \
    ASSERT_TRUE(loaded) << what << " did not load: " << (loaded).error().message; \
  } while (0)
