#include "app/run/app_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/commands/native_language.h"
#include "app/commands/service_slot.h"
#include "app/commands/stop_origin.h"
#include "app/commands/window_commands.h"
#include "app/run/suggestions_loop.h"
#include "runtime/state/runtime_state.h"
#include "async/async_runtime.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "platform/files.h"
#include "runtime/control/owner_run.h"
#include "runtime/service/service.h"
#include "runtime/handlers/window_run.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;

constexpr char kNameCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr auto kHardExitAfter = std::chrono::seconds(10);

struct LoginNotice {
  const char* title;
  const char* body;
};
constexpr LoginNotice kLoginNotice[2] = {
    {"Lanternwick does not open at login",
     "Lanternwick could not write its autostart entry. Check that ~/.config/autostart can be written."},
    {"Lanternwick не запускается при входе",
     "Lanternwick не смог записать свой файл автозапуска. Проверьте, что в ~/.config/autostart можно писать."},
};

std::string trimmed(std::string text) {
  const size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
}

// Tries a start 15 times a second apart, then every 30 seconds, until one succeeds (or a window
// command's start is found in the slot).
Task<void> retry_service_start(std::shared_ptr<ServiceSlot> slot) {
  uint32_t waits = 0;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(executor, waits < 15 ? std::chrono::seconds(1) : std::chrono::seconds(30));
    co_await timer.async_wait(asio::use_awaitable);
    ++waits;
    auto started = co_await slot->ensure_account_service();
    if (started.ok()) co_return;
  }
}

std::string signal_word(int signal) {
  switch (signal) {
    case SIGTERM: return "sigterm";
    case SIGINT: return "sigint";
    default: return "other";
  }
}

// Waits for the first SIGTERM or SIGINT, notes it, and asks the shell to end the loop.
Task<void> watch_stop_signals(AppContext app, std::shared_ptr<asio::signal_set> signals) {
  int signal = 0;
  try {
    signal = co_await signals->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    co_return;
  }
  const std::string word = signal_word(signal);
  log_event("stop_requested", {{"signal", word}});
  note_owner_stop_asked(word);
  app.stop_origin->record(StopOrigin::signal);
  arm_hard_exit(exit_status_of(app.stop_origin->get()));
  std::shared_ptr<DesktopShell> shell = app.shell;
  shell->post([shell] { shell->exit(0); });
}

}  // namespace

StartFlags read_start_flags(int argc, const char* const* argv) {
  StartFlags flags;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
    if (argument == "--smoke-test") flags.smoke = true;
    if (argument == "--background") flags.background = true;
  }
  return flags;
}

Result<std::filesystem::path> make_smoke_folder(const std::filesystem::path& temporary, RandomSource& random) {
  const std::filesystem::path base = std::filesystem::absolute(temporary);
  for (int attempt = 0; attempt < 65'536; ++attempt) {
    uint8_t bytes[6];
    if (!random.fill(bytes)) return Error{"no random name could be drawn"};
    std::string name = "lanternwick-smoke-";
    for (uint8_t byte : bytes) name.push_back(kNameCharacters[byte % (sizeof(kNameCharacters) - 1)]);
    const std::filesystem::path folder = base / name;
    auto made = platform::make_folder(folder.string(), 0700);
    if (made.ok()) return folder;
    if (!made.error().already_exists()) {
      return Error{"the smoke test's folder could not be made: " + std::system_category().message(made.error().number)};
    }
  }
  return Error{"too many temporary files exist"};
}

std::optional<std::string> login_item_step(DesktopShell& shell, bool russian,
                                           const Result<std::filesystem::path>& data_folder) {
  if (!data_folder.ok() || !shell.login_item().available) return std::nullopt;
  std::optional<std::string> choice;
  if (auto read = read_private_file((*data_folder / "login-item").string(), 4096); read.ok()) choice = *read;
  const LoginNotice& notice = kLoginNotice[russian ? 1 : 0];
  std::string outcome;
  if (choice && trimmed(*choice) == "off") {
    if (!shell.login_item().enabled) {
      outcome = "off";
    } else if (shell.set_login_item(false).ok()) {
      outcome = "disabled";
    } else {
      shell.notify(notice.title, notice.body);
      outcome = "failed";
    }
  } else if (!shell.set_login_item(true).ok()) {
    shell.notify(notice.title, notice.body);
    outcome = "failed";
  } else {
    if (!choice) (void)write_login_item_choice(*data_folder, true);
    outcome = "enabled";
  }
  log_event("login_item", {{"outcome", outcome}});
  return outcome;
}

Status app_setup(AppContext& app, StartFlags flags, SetupHooks hooks) {
  std::optional<std::filesystem::path> smoke_folder;
  if (flags.smoke) {
    std::error_code ec;
    auto made = make_smoke_folder(std::filesystem::temp_directory_path(ec));
    if (!made.ok()) return made.error();
    smoke_folder = *made;
  }
  ServiceSlot::Options options;
  options.data_folder = smoke_folder;
  options.smoke = flags.smoke;
  options.mode = flags.background ? StartMode::background : StartMode::ordinary;
  app.slot = std::make_shared<ServiceSlot>(std::move(options));
  app.smoke_folder = smoke_folder;

  auto signals = std::make_shared<asio::signal_set>(app.runtime->executor());
  boost::system::error_code listening;
  signals->add(SIGTERM, listening);
  if (!listening) signals->add(SIGINT, listening);

  // The window and the tray item come after the first start has finished or failed.
  auto started = app.runtime->block_on(app.slot->ensure_account_service());
  if (!started.ok()) {
    // Other clients learn from "window-run.json" that a window runs here without its service.
    if (!flags.smoke) {
      if (auto folder = default_data_dir(); folder.ok()) record_this_window_run(*folder, system_clock().unix_now_secs());
    }
    asio::co_spawn(app.runtime->executor(), retry_service_start(app.slot), asio::detached);
  }

  const bool russian = app.language->russian();
  if (!hooks.create_tray || !hooks.create_tray(tray_menu_texts(russian, std::nullopt))) {
    std::cerr << "Lanternwick could not add its menu-bar icon: no tray item could be made" << std::endl;
  }
  if (!flags.smoke) {
    auto folder = hooks.choice_folder ? hooks.choice_folder() : default_data_dir();
    login_item_step(*app.shell, russian, folder);
  }
  if (!flags.background) app.shell->show_window();
  if (!listening) {
    asio::co_spawn(app.runtime->executor(), watch_stop_signals(app, signals), asio::detached);
  }
  if (!flags.smoke) {
    SuggestionsSources sources;
    sources.suggestions_counter = [](const RuntimeState& runtime) { return runtime.project_changes(); };
    asio::co_spawn(app.runtime->executor(), suggestions_tick(app, std::move(sources)), asio::detached);
  }
  return {};
}

void arm_hard_exit(int status) {
  std::thread([status] {
    std::this_thread::sleep_for(kHardExitAfter);
    log_event("hard_exit");
    mark_owner_run_clean();
    std::fflush(nullptr);
    std::_Exit(status);
  }).detach();
}

int finish_run(AppContext& app, void (*arm)(int status)) {
  const StopOrigin origin = app.stop_origin->get();
  const int status = exit_status_of(origin);
  arm(status);
  if (app.slot) {
    auto handle = app.runtime->block_on(app.slot->take_running_service());
    if (handle) {
      app.runtime->block_on(stop_account_service(std::move(*handle), kStopBudget));
    } else if (!app.smoke()) {
      if (auto folder = default_data_dir(); folder.ok()) drop_this_window_run(*folder);
    }
  }
  log_event("owner_end", {{"origin", stop_origin_word(origin)}});
  note_owner_origin(stop_origin_word(origin));
  // The smoke test's folder lives as long as its run.
  if (app.smoke_folder) {
    std::error_code ignored;
    std::filesystem::remove_all(*app.smoke_folder, ignored);
  }
  return status;
}

}  // namespace lanternwick
