// nyra_nc_http (and nyra_nc_http_test): the application in the browser shell. It prints the
// address to open ("http://127.0.0.1:<port>/#token=<token>") and runs until the page or the tray
// quits it. The test program also serves the control route, which steers the window model, the
// tray and the simulated audio system.
//
//   nyra_nc_http [--devices devices.json]     (or NYRA_DEVICES=devices.json)
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/audio/sim/sim_audio.h"
#include "platform/shell/http/http_shell.h"
#include "platform/system/linux/linux_single_instance.h"
#include "platform/updater/curl/curl_updater.h"
#include "src/lib/program.h"
#include "src/lib/run.h"
#include "src/updates/updater_plugin.h"
#ifdef NYRA_CONTROL_ROUTE
#include "platform/shell/http/testing/control.h"
#include "src/lib/testing/audio_control.h"
#endif

int main(int argc, char** argv) {
  using namespace nyra;
  return program_entry([&]() -> int {
    const auto args = parse_program_args(argc, argv, std::getenv(kDevicesVariable));
    if (!args) {
      std::fprintf(stderr, "%s\n", args.error().message.c_str());
      return 2;
    }
    auto config = args->devices ? audio::sim::load_sim_config(*args->devices)
                                : Result<audio::sim::SimConfig>(audio::sim::default_sim_config());
    if (!config) {
      std::fprintf(stderr, "%s\n", config.error().message.c_str());
      return 1;
    }
    auto system =
        audio::sim::SimAudioSystem::create(std::move(*config), audio::sim::make_real_clock());
    if (!system) {
      std::fprintf(stderr, "%s\n", system.error().message.c_str());
      return 1;
    }

    shell::http::HttpOptions options;
#ifdef NYRA_CONTROL_ROUTE
    shell::http::ControlOps ops;
    testing::add_audio_control(ops, *system);
    options.control = ops.handler();
#endif
    auto http = std::make_unique<shell::http::HttpShell>(std::move(options));
    shell::http::HttpShell& browser = *http;

    RunParts parts{EmbeddedAssets(embedded_asset_table())};
    parts.audio = *system;
    parts.shell = std::move(http);
    parts.instance_objects = system::make_linux_single_instance();
    parts.updater = std::make_unique<updates::UpdaterPlugin>(
        std::make_shared<updater::CurlUpdaterFactory>());
    parts.commands = [](shell::App&, const shell::Call&) { return false; };
    parts.quit = [](shell::App& app) { return app.request_exit(0); };
    build_application(parts);
    std::cout << browser.address() << std::endl;
    shell::finish_process(browser.run());
  });
}
