// orvane-lanternwick: the desktop application. One process holds the window, the tray item and
// the account service. "--background" starts without showing the window (the login item starts
// it so); "--smoke-test" runs on a fresh private data folder, prints the window's state and the
// ready line once the page has loaded, and exits 0.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/assets/asset_table.h"
#include "app/commands/command_table.h"
#include "app/commands/native_language.h"
#include "app/commands/stop_origin.h"
#include "app/commands/updates.h"
#include "app/run/app_run.h"
#include "app/run/menu_handlers.h"
#include "app/shell/gtk/gtk_desktop_shell.h"
#include "async/async_runtime.h"
#include "base/crypto_start.h"
#include "core/log/event_log.h"
#include "platform/process_facts.h"
#include "platform/user_folders.h"

using namespace lanternwick;

int main(int argc, char** argv) {
  start_crypto_library();
  const StartFlags flags = read_start_flags(argc, argv);
  RuntimeConfig config;
  config.max_blocking_threads = 512;
  auto runtime = AsyncRuntime::start(config);
  if (!runtime.ok()) {
    std::cerr << "Lanternwick could not start its runtime." << std::endl;
    return 1;
  }
  // A smoke test writes no event log.
  if (!flags.smoke) {
    if (auto settings = event_log_settings()) install_event_log(*settings);
  }

  AppContext app;
  app.runtime = runtime->get();
  app.executable = platform::running_executable();
  app.stop_origin = std::make_shared<StopOriginCell>();
  app.language = std::make_shared<NativeLanguage>(system_prefers_russian);
  app.print_line = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };

  std::shared_ptr<GtkDesktopShell> shell;
  GtkShellOptions options;
  options.smoke = flags.smoke;
  options.background = flags.background;
  options.page = &packaged_page();
  options.executable = app.executable;
  // A smoke test keeps the page's data in memory, like the rest of its run.
  if (!flags.smoke) options.website_data = platform::window_data_folder();
  options.on_call = [&app](CommandCall call) { return invoke_handler(std::move(call), app); };
  options.on_ready = [&] {
    SetupHooks hooks;
    hooks.create_tray = [&](const TrayMenu& menu) {
      shell->create_tray(menu);
      return shell->tray_present();
    };
    if (auto setup = app_setup(app, flags, std::move(hooks)); !setup.ok()) {
      std::cerr << "Orvane Lanternwick could not start: " << setup.message() << std::endl;
      shell->exit(1);
    }
  };
  options.on_second_launch = [&](const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
      if (argument == "--background") return;
    }
    shell->show_window();
  };
  // The update restart waits while the window is in use.
  options.on_focus_change = [&app] {
    if (app.updates) app.updates->note_window_activity();
  };
  options.on_app_menu = [&app](const std::string& id) { on_quit_menu(app, id); };
  options.on_tray_menu = [&app](const std::string& id) { on_tray_menu(app, id); };
  shell = GtkDesktopShell::create(std::move(options));
  app.shell = shell;

  const int asked = shell->run(argc, argv);
  if (!shell->built()) {
    std::cerr << "Orvane Lanternwick could not start. Check app-data permissions, another running instance and "
                 "native vault access."
              << std::endl;
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // A second start ends with the running instance's answer; a failed setup before anything ran.
  const int status = !shell->ran_here() || (asked == 1 && !app.slot) ? asked : finish_run(app);
  // The end is immediate: nothing the toolkit or the runtime still holds is torn down.
  std::fflush(nullptr);
  std::_Exit(status);
}
