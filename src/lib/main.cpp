// The application's programs, one entry for each shell:
//   nyra_nc                 the desktop program: the GTK window and the tray (needs a display and a
//                           session bus)
//   nyra_nc_http            the browser shell: prints the address to open,
//                           "http://127.0.0.1:<port>/#token=<token>"
//   nyra_nc_http_test       the browser shell with the control route (tray, window model, simulated
//                           audio and holds of its calls), for the end-to-end tests; never the
//                           product. With $NYRA_TEST_HOLD_START naming a FIFO it waits on it
//                           between building the application and its event loop.
//   nyra_nc_gtk_test        the desktop program that WebKitWebDriver may drive when started with
//                           --automation, for the window's tests; never the product
//
//   <program> [--devices devices.json]        (or NYRA_DEVICES=devices.json)
//
// The test programs also read NYRA_SIM_MACHINE (a simulated computer's folder, machine_control.h)
// and the update stand-in's variables (update_stand_in.h).
//
// The product programs (nyra_nc, nyra_nc_http) use the sound server's devices and make the virtual
// cable through it; with --devices they run on the simulated audio system instead, whose every
// device name then ends in "(simulated)". The test programs always run on the simulated system
// (from the description or the built-in default devices), which their control route steers.
//
// The Windows build makes nyra_nc alone: the browser shell on Windows Core Audio and the Windows
// system facilities, whose virtual microphone is VB-Audio's driver (no cable is made here), and its
// updater over WinHTTP, with the page in the user's browser (opened at start and whenever the core
// shows the window) and the icon in the notification area; without a window of its own.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "base/core/fault.h"
#include "platform/audio/sim/sim_audio.h"
#ifdef _WIN32
#include "platform/audio/windows/wasapi_audio.h"
#include "platform/system/windows/windows_boot_id.h"
#include "platform/system/windows/windows_elevated_run.h"
#include "platform/system/windows/windows_known_folders.h"
#include "platform/system/windows/windows_opener.h"
#include "platform/system/windows/windows_private_files.h"
#include "platform/system/windows/windows_service_registry.h"
#include "platform/system/windows/windows_signature_check.h"
#include "platform/system/windows/windows_single_instance.h"
#include "platform/updater/winhttp/winhttp_updater.h"
#else
#include "platform/audio/pulse/pulse_audio.h"
#include "platform/audio/pulse/pulse_cable.h"
#endif
#ifdef NYRA_GTK_SHELL
#include "platform/shell/gtk/gtk_shell.h"
#else
#include "platform/shell/http/http_shell.h"
#endif
#ifdef _WIN32
#include "platform/shell/windows/windows_browser_shell.h"
#endif
#ifndef _WIN32
#include "platform/system/linux/linux_boot_id.h"
#include "platform/system/linux/linux_elevated_run.h"
#include "platform/system/linux/linux_known_folders.h"
#include "platform/system/linux/linux_opener.h"
#include "platform/system/linux/linux_private_files.h"
#include "platform/system/linux/linux_service_registry.h"
#include "platform/system/linux/linux_signature_check.h"
#include "platform/system/linux/linux_single_instance.h"
#include "platform/updater/curl/curl_updater.h"
#endif
#include "src/lib/command_rows.h"
#include "src/lib/program.h"
#include "src/lib/run.h"
#include "src/updates/updater_plugin.h"
#ifdef NYRA_CONTROL_ROUTE
#include "platform/shell/http/testing/control.h"
#include "platform/system/sim/sim_machine.h"
#include "src/lib/testing/audio_control.h"
#include "src/lib/testing/machine_control.h"
#include "src/lib/testing/process_holds.h"
#include "src/lib/testing/update_stand_in.h"
#endif

namespace {

// The shell's folders: local data under the configured identifier, and the resource folder that
// holds nc/ and vb-cable/.
std::unique_ptr<nyra::shell::PathResolver> program_paths() {
  return nyra::shell::system_path_resolver(std::string(nyra::configured_identifier()));
}

#ifdef NYRA_WEBDRIVER
// Removes the switch `name` from `args`; whether it was there.
bool take_switch(std::vector<const char*>& args, std::string_view name) {
  const auto before = args.size();
  std::erase_if(args, [name](const char* arg) { return name == arg; });
  return args.size() != before;
}
#endif

#if defined(NYRA_CONTROL_ROUTE) || defined(NYRA_WEBDRIVER)
constexpr bool kTestProgram = true;
#else
constexpr bool kTestProgram = false;
#endif

// The operating system's facilities the commands and the start-up use.
struct SystemFacilities {
  std::shared_ptr<nyra::system::SingleInstanceObjects> instance_objects;
  std::shared_ptr<const nyra::system::BootIdentity> boot;
  std::shared_ptr<nyra::system::Opener> opener;
  std::shared_ptr<nyra::system::ServiceRegistry> services;
  std::shared_ptr<nyra::system::KnownFolders> folders;
  std::shared_ptr<nyra::system::PrivateFiles> private_files;
  std::shared_ptr<nyra::system::SignatureChecker> signatures;
  std::shared_ptr<nyra::system::ElevatedLauncher> launcher;
  std::shared_ptr<const nyra::updater::UpdaterFactory> updater;
};

SystemFacilities system_facilities() {
  using namespace nyra::system;
#ifdef _WIN32
  return {make_windows_single_instance(),
          make_windows_boot_identity(),
          make_windows_opener(),
          make_windows_service_registry(),
          make_windows_known_folders(),
          make_windows_private_files(),
          make_windows_signature_checker(),
          make_windows_elevated_launcher(),
          std::make_shared<nyra::updater::WinHttpUpdaterFactory>()};
#else
  return {make_linux_single_instance(),
          make_linux_boot_identity(),
          make_linux_opener(),
          make_linux_service_registry(),
          make_linux_known_folders(),
          make_linux_private_files(),
          make_linux_signature_checker(),
          make_linux_elevated_launcher(find_pkexec()),
          std::make_shared<nyra::updater::CurlUpdaterFactory>()};
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nyra;
  return program_entry([&]() -> int {
    std::vector<const char*> argument_list(argv, argv + argc);
#ifdef NYRA_GTK_SHELL
    shell::gtk::GtkOptions window_options;
#ifdef NYRA_WEBDRIVER
    window_options.automation = take_switch(argument_list, "--automation");
#endif
#endif
    const auto args = parse_program_args(static_cast<int>(argument_list.size()),
                                         argument_list.data(), std::getenv(kDevicesVariable));
    if (!args) {
      std::fprintf(stderr, "%s\n", args.error().message.c_str());
      return 2;
    }
    std::shared_ptr<audio::sim::SimAudioSystem> simulated;
    std::shared_ptr<audio::AudioSystem> audio;
    std::shared_ptr<audio::VirtualCableMaker> cable_maker;
    if (args->devices || kTestProgram) {
      auto config = args->devices ? audio::sim::load_sim_config(*args->devices)
                                  : Result<audio::sim::SimConfig>(audio::sim::default_sim_config());
      if (!config) {
        std::fprintf(stderr, "%s\n", config.error().message.c_str());
        return 1;
      }
      // No window of the product may present a simulated tone as the user's microphone.
      if (!kTestProgram) audio::sim::mark_simulated(*config);
      auto system =
          audio::sim::SimAudioSystem::create(std::move(*config), audio::sim::make_real_clock());
      if (!system) {
        std::fprintf(stderr, "%s\n", system.error().message.c_str());
        return 1;
      }
      simulated = *system;
      audio = simulated;
    } else {
#ifdef _WIN32
      audio = audio::make_wasapi_audio_system();
#else
      audio = audio::pulse::PulseAudioSystem::create();
      cable_maker = std::make_shared<audio::pulse::PulseCableMaker>(
          audio::pulse::PulseOptions{}, audio::pulse::user_config_home());
#endif
    }

    SystemFacilities facilities = system_facilities();
    RunParts parts{EmbeddedAssets(embedded_asset_table())};
#ifdef NYRA_GTK_SHELL
    auto window = shell::gtk::GtkShell::create(window_options, program_paths());
    if (!window) {
      std::fprintf(stderr, "%s\n", window.error().message.c_str());
      return 1;
    }
    parts.shell = std::move(*window);
#else
    shell::http::HttpOptions options;
#ifdef NYRA_CONTROL_ROUTE
    shell::http::ControlOps ops;
    testing::add_audio_control(ops, simulated);
    audio = testing::add_hold_control(ops, audio);
    options.control = ops.handler();
#endif
    // One origin per user across starts, so the page keeps its local storage.
    if (auto data = program_paths()->local_data_folder())
      options.port_file = *data / "browser-port";
#ifdef _WIN32
    auto http = std::make_unique<shell::windows::WindowsBrowserShell>(
        std::move(options), program_paths(),
        [opener = facilities.opener](const std::string& address) {
          return opener->open_url(address);
        });
#else
    auto http = std::make_unique<shell::http::HttpShell>(std::move(options), program_paths());
#endif
    shell::http::HttpShell& browser = *http;
    parts.shell = std::move(http);
#endif
    parts.audio = audio;
    parts.instance_objects = facilities.instance_objects;
#ifndef NYRA_GTK_SHELL
    // A later start without a display prints this instance's address instead of its own.
    parts.activation_answer = [&browser] { return browser.address(); };
    parts.on_running_instance = [](const std::string& address) {
      if (!address.empty()) std::cout << address << std::endl;
    };
#endif
#ifdef NYRA_CONTROL_ROUTE
    // Test programs may be pointed at an update stand-in (update_stand_in.h).
    auto updater_factory = testing::updater_factory_from_environment();
    if (!updater_factory) {
      std::fprintf(stderr, "%s\n", updater_factory.error().message.c_str());
      return 2;
    }
    parts.updater = std::make_unique<updates::UpdaterPlugin>(std::move(*updater_factory));
#else
    parts.updater = std::make_unique<updates::UpdaterPlugin>(facilities.updater);
#endif

    auto runtime = Runtime::create();
    if (!runtime) raise_fault("unable to start the task runtime: " + runtime.error().message);
    CommandParts commands;
    commands.runtime = std::move(*runtime);
    commands.audio = audio;
    commands.opener = facilities.opener;
    DriverFacilities driver{facilities.boot,          audio,
                            facilities.services,      facilities.folders,
                            facilities.private_files, facilities.signatures,
                            facilities.launcher,      std::move(cable_maker)};
#ifdef NYRA_CONTROL_ROUTE
    // Test programs may run on a simulated computer whose driver can be installed.
    if (const char* machine = std::getenv(system::sim::kMachineVariable);
        machine != nullptr && machine[0] != '\0') {
      testing::use_sim_machine(machine, driver, *simulated, ops);
    }
#endif
    add_driver_rows(commands, std::move(driver));
#ifdef NYRA_CONTROL_ROUTE
    // A simulated computer is a Windows one: its driver comes through VB-Audio's installer.
    if (testing::sim_machine_folder()) commands.platform = kWindowsPlatform;
#endif
    add_update_rows(commands);
    parts.commands = make_invoke_handler(std::move(commands));
    parts.quit = quit_application;
    build_application(parts);
#ifndef NYRA_GTK_SHELL
    std::cout << browser.address() << std::endl;
#endif
#ifdef NYRA_CONTROL_ROUTE
    testing::hold_start_up_if_asked();
#endif
    shell::finish_process(parts.shell->run());
  });
}
