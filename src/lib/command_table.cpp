#include "src/lib/command_table.h"

namespace nyra {
namespace {

constexpr std::size_t kShortestName = 8;  // quit_app
constexpr std::size_t kLongestName = 25;  // get_driver_install_status

}  // namespace

std::optional<Command> match_command(std::string_view name) {
  // Most names the page never sends fail on their length alone.
  if (name.size() < kShortestName || name.size() > kLongestName) return std::nullopt;
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i] == name) return static_cast<Command>(i);
  }
  return std::nullopt;
}

}  // namespace nyra
