// nyra_shell_gtk_probe: the window shell with a small page, for WebKitWebDriver tests. It is a test
// program: `--automation` (passed by WebKitWebDriver) lets the driver control the window; the
// product's program has no such switch. Closing the window ends the program with status 0.
#include <cstring>
#include <iostream>

#include "platform/shell/gtk/gtk_shell.h"

namespace {

using namespace nyra::shell;

class ProbePage final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view path) const override {
    if (path != "/index.html") return std::nullopt;
    return std::string(
        "<!doctype html><meta charset=utf-8><title>Nyra NC shell probe</title>"
        "<p id=out>ready</p>");
  }
};

}  // namespace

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
  Context context;
  context.identifier = "app.orvalis.nc";
  context.product_name = "Nyra NC";
  context.version = "0.1.11";
  context.windows.push_back(WindowDefinition{});
  context.assets = std::make_shared<ProbePage>();
  if (auto built = (*shell)->build(Builder(), std::move(context)); !built) {
    std::cerr << built.error().message << "\n";
    return 1;
  }
  finish_process((*shell)->run());
}
