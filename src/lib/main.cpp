// The application's programs, one entry for each shell:
//   nyra_nc                 the desktop program: the GTK window and the tray (needs a display and a
//                           session bus)
//   nyra_nc_http            the browser shell: prints the address to open,
//                           "http://127.0.0.1:<port>/#token=<token>"
//   nyra_nc_http_test       the browser shell with the control route (tray, window model, simulated
//                           audio), for the end-to-end tests; never the product
//
//   <program> [--devices devices.json]        (or NYRA_DEVICES=devices.json)
//
// The audio is the simulated audio system on the real clock, from the description or the built-in
// default devices.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/audio/sim/sim_audio.h"
#ifdef NYRA_GTK_SHELL
#include "platform/shell/gtk/gtk_shell.h"
#else
#include "platform/shell/http/http_shell.h"
#endif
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

    RunParts parts{EmbeddedAssets(embedded_asset_table())};
#ifdef NYRA_GTK_SHELL
    auto window = shell::gtk::GtkShell::create();
    if (!window) {
      std::fprintf(stderr, "%s\n", window.error().message.c_str());
      return 1;
    }
    parts.shell = std::move(*window);
#else
    shell::http::HttpOptions options;
#ifdef NYRA_CONTROL_ROUTE
    shell::http::ControlOps ops;
    testing::add_audio_control(ops, *system);
    options.control = ops.handler();
#endif
    auto http = std::make_unique<shell::http::HttpShell>(std::move(options));
    shell::http::HttpShell& browser = *http;
    parts.shell = std::move(http);
#endif
    parts.audio = *system;
    parts.instance_objects = system::make_linux_single_instance();
    parts.updater =
        std::make_unique<updates::UpdaterPlugin>(std::make_shared<updater::CurlUpdaterFactory>());
    parts.commands = [](shell::App&, const shell::Call&) { return false; };
    parts.quit = [](shell::App& app) { return app.request_exit(0); };
    build_application(parts);
#ifndef NYRA_GTK_SHELL
    std::cout << browser.address() << std::endl;
#endif
    shell::finish_process(parts.shell->run());
  });
}
