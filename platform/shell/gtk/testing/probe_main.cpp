// nyra_shell_gtk_probe: the window shell with a small page, for WebKitWebDriver tests. It is a test
// program: `--automation` (passed by WebKitWebDriver) lets the driver control the window; the
// product's program has no such switch. Closing the window ends the program with status 0.
#include <cstring>
#include <iostream>

#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/testing/probe.h"

using namespace nyra::shell;

int main(int argc, char** argv) {
  gtk::GtkOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  auto shell = gtk::GtkShell::create(options);
  if (!shell) {
    std::cerr << shell.error().message << "\n";
    return 1;
  }
  Context context = testing::probe_context(
      "<!doctype html><meta charset=utf-8><title>Nyra NC shell probe</title><p id=out>ready</p>");
  if (auto built = (*shell)->build(Builder(), std::move(context)); !built) {
    std::cerr << built.error().message << "\n";
    return 1;
  }
  finish_process((*shell)->run());
}
