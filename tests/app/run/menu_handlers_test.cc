// The menus' handlers: what each id does to the window, the stop origin and the exit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/async_runtime.h"
#include "app/commands/stop_origin.h"
#include "app/run/menu_handlers.h"
#include "app/shell/fake_desktop_shell.h"

namespace lanternwick {
namespace {

struct Menus {
  std::shared_ptr<FakeDesktopShell> shell = std::make_shared<FakeDesktopShell>();
  AppContext app;
  Menus() {
    app.shell = shell;
    app.stop_origin = std::make_shared<StopOriginCell>();
  }
};

TEST(TrayMenu, EachIdDoesItsOwnThingAndOthersNothing) {
  struct Case {
    const char* id;
    bool shown;
    std::optional<int> exit;
    StopOrigin origin;
  };
  const Case cases[] = {
      {"open", true, std::nullopt, StopOrigin::unset},
      {"quit", false, 0, StopOrigin::person_quit},
      {"Quit", false, std::nullopt, StopOrigin::unset},
      {"OPEN", false, std::nullopt, StopOrigin::unset},
      {"app-quit", false, std::nullopt, StopOrigin::unset},
      {"quit ", false, std::nullopt, StopOrigin::unset},
      {"", false, std::nullopt, StopOrigin::unset},
  };
  for (const Case& c : cases) {
    Menus menus;
    on_tray_menu(menus.app, c.id);
    EXPECT_EQ(menus.shell->window_shown, c.shown) << c.id;
    EXPECT_EQ(menus.shell->exit_status, c.exit) << c.id;
    EXPECT_EQ(menus.app.stop_origin->get(), c.origin) << c.id;
  }
}

TEST(TrayMenu, UpdateWithNothingToRestartIntoBringsTheWindowForward) {
  auto runtime = std::move(AsyncRuntime::start({.worker_threads = 1})).value();
  Menus menus;
  menus.app.runtime = runtime.get();
  on_tray_menu(menus.app, "update");
  runtime->block_on([]() -> Task<void> { co_return; }());
  while (!runtime->block_on([&]() -> Task<bool> { co_return menus.shell->window_shown; }())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(runtime->block_on([&]() -> Task<bool> { co_return menus.shell->window_shown; }()));
  EXPECT_FALSE(menus.shell->exit_status);
  EXPECT_EQ(menus.app.stop_origin->get(), StopOrigin::unset);
}

TEST(TrayMenu, AQuitAfterASignalKeepsTheSignalAsTheOrigin) {
  Menus menus;
  menus.app.stop_origin->record(StopOrigin::signal);
  on_tray_menu(menus.app, "quit");
  EXPECT_EQ(menus.app.stop_origin->get(), StopOrigin::signal);
  EXPECT_EQ(menus.shell->exit_status, 0);
  EXPECT_EQ(exit_status_of(menus.app.stop_origin->get()), 75);
}

TEST(AppMenu, OnlyAppQuitQuits) {
  for (const char* id : {"quit", "App-quit", "open"}) {
    Menus menus;
    on_quit_menu(menus.app, id);
    EXPECT_FALSE(menus.shell->exit_status) << id;
    EXPECT_EQ(menus.app.stop_origin->get(), StopOrigin::unset) << id;
  }
  Menus menus;
  on_quit_menu(menus.app, "app-quit");
  EXPECT_EQ(menus.shell->exit_status, 0);
  EXPECT_EQ(menus.app.stop_origin->get(), StopOrigin::person_quit);
}

}  // namespace
}  // namespace lanternwick
