// A small Windows program the platform tests start as a second process.
//
//   nyra_system_probe                 writes its working folder into "ran.txt" beside itself and
//                                     exits with the number in "exit_code.txt" of its working
//                                     folder (0 without one): what an elevated start or the opener
//                                     ran, where, and what it answered
//   nyra_system_probe claim <id>      claims the single-instance objects of <id>: exit 0 when it
//                                     was the first instance, 10 when another holds them, 1 with
//                                     the sentence on standard error when the claim failed
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/system/windows/testing/probe.h"
#include "platform/system/windows/windows_single_instance.h"

namespace {

int run_plain() {
  const auto here = std::filesystem::current_path();
  std::ofstream(nyra::system::testing::program_folder() / "ran.txt", std::ios::binary)
      << here.string();
  int code = 0;
  std::ifstream(here / "exit_code.txt") >> code;
  return code;
}

int claim(const char* id) {
  auto claimed = nyra::system::make_windows_single_instance()->claim(id);
  if (!claimed) {
    std::fprintf(stderr, "%s\n", claimed.error().message.c_str());
    return 1;
  }
  return std::holds_alternative<nyra::system::FirstInstance>(*claimed) ? 0 : 10;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return run_plain();
  if (argc == 3 && std::string(argv[1]) == "claim") return claim(argv[2]);
  std::fprintf(stderr, "usage: nyra_system_probe [claim <id>]\n");
  return 2;
}
