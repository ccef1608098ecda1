/*
 * Runs parse_program_args over a table of command lines and variable values, checking either the
 * chosen device file or the exact error sentence.
 */
#include "src/lib/program.h"

#include <gtest/gtest.h>

#include <vector>

namespace nyra {
namespace {

TEST(ProgramArgs, DevicesFromTheCommandLineOrTheEnvironment) {
  struct Case {
    std::vector<const char*> argv;
    const char* variable;
    std::optional<std::string> devices;
    // Empty when parsing must succeed; otherwise `devices` is not looked at.
    std::string error;
  };
  const Case cases[] = {
      {{"p"}, nullptr, std::nullopt, ""},
      {{"p"}, "", std::nullopt, ""},
      {{"p"}, "env.json", "env.json", ""},
      {{"p", "--devices", "cli.json"}, "env.json", "cli.json", ""},
      {{"p", "--devices"}, nullptr, std::nullopt, "--devices needs a file"},
      {{"p", "--mode", "x"},
       nullptr,
       std::nullopt,
       "Unknown argument: --mode (the only option is --devices FILE)"},
  };
  for (const Case& c : cases) {
    // The vectors have no closing null pointer, so the parser must stay within argc.
    const auto args =
        parse_program_args(static_cast<int>(c.argv.size()), c.argv.data(), c.variable);
    if (!c.error.empty()) {
      // ASSERT ends the test here, since the next line reads an error that exists only on failure.
      ASSERT_FALSE(args.has_value());
      EXPECT_EQ(args.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(args.has_value()) << args.error().message;
    EXPECT_EQ(args->devices ? std::optional<std::string>(args->devices->string()) : std::nullopt,
              c.devices);
  }
}

}  // namespace
}  // namespace nyra
