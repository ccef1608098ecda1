/*
 * Builds ProgramArgs from the command line first and the environment's value second.
 */
#include "src/lib/program.h"

#include <string_view>

namespace nyra {

Result<ProgramArgs> parse_program_args(int argc, const char* const* argv,
                                       const char* devices_variable) {
  ProgramArgs args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--devices") {
      if (i + 1 >= argc) return fail("--devices needs a file");
      // Steps past the file name so the loop doesn't read it as an option; with --devices given
      // twice, the last file wins.
      args.devices = std::filesystem::path(argv[++i]);
    } else {
      return fail("Unknown argument: " + std::string(arg) + " (the only option is --devices FILE)");
    }
  }
  if (!args.devices && devices_variable != nullptr && devices_variable[0] != '\0') {
    args.devices = std::filesystem::path(devices_variable);
  }
  return args;
}

}  // namespace nyra
