#include "app/run/menu_handlers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands/stop_origin.h"
#include "app/commands/window_commands.h"
#include "async/async_runtime.h"
#include "app/shell/desktop_shell.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;

void person_quits(const AppContext& app) {
  app.stop_origin->record(StopOrigin::person_quit);
  app.shell->exit(0);
}

// A restart that is refused brings the window forward, where the update's status tells why.
Task<void> restart_from_menu(AppContext app) {
  auto answer = co_await restart_to_update(app);
  if (answer.ok()) co_return;
  std::shared_ptr<DesktopShell> shell = app.shell;
  shell->post([shell] { shell->show_window(); });
}

}  // namespace

void on_quit_menu(const AppContext& app, std::string_view id) {
  if (id == "app-quit") person_quits(app);
}

void on_tray_menu(const AppContext& app, std::string_view id) {
  if (id == "open") {
    app.shell->show_window();
  } else if (id == "quit") {
    person_quits(app);
  } else if (id == "update") {
    asio::co_spawn(app.runtime->executor(), restart_from_menu(app), asio::detached);
  }
}

}  // namespace lanternwick
