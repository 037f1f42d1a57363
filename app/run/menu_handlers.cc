#include "app/run/menu_handlers.h"

#include "app/commands/stop_origin.h"
#include "app/shell/desktop_shell.h"

namespace lanternwick {
namespace {

void person_quits(const AppContext& app) {
  app.stop_origin->record(StopOrigin::person_quit);
  app.shell->exit(0);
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
    // No update is ever downloaded in this build: the install fails, and a failed install brings
    // the window forward.
    app.shell->show_window();
  }
}

}  // namespace lanternwick
