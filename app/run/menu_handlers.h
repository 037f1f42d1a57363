// What the application's menus do: the quit item of the window ("app-quit", Ctrl+Q) and the tray
// item's menu ("open", "quit", "update"). A quit records the person's quit as the stop origin
// (unless a signal or another road came first) and asks the shell to end its loop with status 0;
// the end of the run then follows `finish_run`. Ids are compared exactly; any other id is ignored.
// Thread-safety: both run on the shell's main thread.
#pragma once

#include <string_view>

#include "app/commands/command_call.h"

namespace lanternwick {

// Acts on "app-quit" only.
void on_quit_menu(const AppContext& app, std::string_view id);

// "open" shows the window; "quit" quits; "update" starts the person's restart into the waiting
// update as a task of its own (a refused restart brings the window forward).
void on_tray_menu(const AppContext& app, std::string_view id);

}  // namespace lanternwick
