// Opening addresses on Linux: web addresses through xdg-open (xdg-utils), the "ms-settings:" pages
// through the first installed desktop program that shows the same page.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/opener.h"

namespace nyra::system {

// One program line: the program (a name looked up on PATH, or a path) and its arguments.
using ProgramLine = std::vector<std::string>;

// The desktop programs that show one settings page, tried in order; the first installed wins.
struct SettingsRoute {
  std::string address;  // e.g. "ms-settings:sound"
  std::vector<ProgramLine> candidates;
};

struct LinuxOpenerConfig {
  // Gets every other address as its one argument. Tests put a script here that records it.
  std::string program = "xdg-open";
  std::vector<SettingsRoute> settings = default_settings_routes();
  // How long to wait for the handler's exit status; one still running then has taken over (a
  // browser started in the foreground).
  std::chrono::milliseconds settle{2000};

  // GNOME's, KDE's and PulseAudio's sound settings; GNOME's microphone privacy page.
  static std::vector<SettingsRoute> default_settings_routes();
};

std::unique_ptr<Opener> make_linux_opener(LinuxOpenerConfig config = {});

}  // namespace nyra::system
