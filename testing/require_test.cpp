/*
 * Exercises the skip-or-fail macros by changing NYRA_REQUIRE_RESOURCES and catching the failures
 * they raise. The fixture saves the variable before each test and restores it afterwards, so a
 * test may set it freely. The code expected to fail sits in free functions, because
 * EXPECT_FATAL_FAILURE cannot use the test's local variables or members.
 */
#include "testing/require.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace nyra::testing {
namespace {

// Sets NYRA_REQUIRE_RESOURCES for one test and puts the old value back.
class RequireEnvironment : public ::testing::Test {
 protected:
  void set(const char* value) {
#ifdef _WIN32
    // An empty value removes the variable.
    _putenv_s("NYRA_REQUIRE_RESOURCES", value == nullptr ? "" : value);
#else
    if (value == nullptr) {
      unsetenv("NYRA_REQUIRE_RESOURCES");
    } else {
      setenv("NYRA_REQUIRE_RESOURCES", value, 1);
    }
#endif
  }
  void SetUp() override {
    const char* old = std::getenv("NYRA_REQUIRE_RESOURCES");
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  void TearDown() override { set(had_ ? old_.c_str() : nullptr); }

 private:
  bool had_ = false;
  std::string old_;
};

void needs_missing_file() {
  NYRA_REQUIRE_OR_SKIP(false, "speech.onnx not found in /nowhere/nc");
  // Reached only if the macro fails to return; this second failure would also break
  // EXPECT_FATAL_FAILURE, which accepts exactly one.
  FAIL() << "reached past a missing resource";
}

TEST_F(RequireEnvironment, MissingResourceFailsUnderTheTestCommandNamingIt) {
  set("1");
  EXPECT_FATAL_FAILURE(needs_missing_file(), "missing after set-up: speech.onnx not found");
}

TEST_F(RequireEnvironment, FlagValues) {
  struct Case {
    const char* value;
    bool required;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& c : cases) {
    set(c.value);
    EXPECT_EQ(resources_required(), c.required) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(RequireEnvironment, PresentResourceRunsOnEitherWay) {
  for (const char* value : {"1", "0"}) {
    set(value);
    bool reached = false;
    // The macro leaves its enclosing function when it skips or fails, so the lambda confines that
    // return and the check of `reached` still runs.
    [&] {
      NYRA_REQUIRE_OR_SKIP(true, "never shown");
      reached = true;
    }();
    EXPECT_TRUE(reached) << value;
  }
}

// Has just what the macro uses of a load result: a conversion to bool and error().message.
struct Loaded {
  bool ok;
  explicit operator bool() const { return ok; }
  struct Error {
    const char* message;
  };
  Error error() const { return {"Cannot prepare audio processing: broken on purpose"}; }
};

void load_with_files_present() { NYRA_ASSERT_LOADED_OR_SKIP(true, Loaded{false}, "proven", "never shown"); }

// A loader that breaks while the files are there fails the test, whatever the environment says.
TEST_F(RequireEnvironment, BrokenLoaderWithFilesPresentFailsWithItsText) {
  // Under "0" a missing file would only skip, so that round shows a failed load is not treated as
  // one.
  for (const char* value : {"1", "0"}) {
    set(value);
    EXPECT_FATAL_FAILURE(load_with_files_present(),
                         "proven did not load: Cannot prepare audio processing: broken on purpose");
  }
}

}  // namespace
}  // namespace nyra::testing
