#include "app/run/app_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "app/commands/main_thread_call.h"
#include "app/commands/native_language.h"
#include "app/commands/service_slot.h"
#include "app/commands/stop_origin.h"
#include "app/commands/app_door.h"
#include "app/commands/updates.h"
#include "app/commands/window_commands.h"
#include "app/run/suggestions_loop.h"
#include "runtime/state/runtime_state.h"
#include "async/async_runtime.h"
#include "async/shutdown_signals.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/programs/bundle_install.h"
#include "core/programs/installed_copy.h"
#include "platform/child_processes.h"
#include "platform/files.h"
#include "platform/thread_name.h"
#include "runtime/control/owner_version.h"
#include "runtime/control/owner_run.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/service/owner_or_here.h"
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

struct UpdateNotice {
  const char* title;
  const char* before;
  const char* after;
};
constexpr UpdateNotice kReadyNotice[2] = {
    {"Restart to finish updating", "Orvane Lanternwick ",
     " is ready. Restart from the menu-bar icon, or it starts by itself at a quiet moment."},
    {"Перезапустите, чтобы завершить обновление", "Orvane Lanternwick ",
     " готов. Перезапустите из значка в строке меню, или он запустится сам в свободную минуту."},
};

// While automatic updates are off, a newer release is told once a version.
constexpr UpdateNotice kAvailableNotice[2] = {
    {"Update available", "Orvane Lanternwick ",
     " is out. Automatic updates are off: open About in Lanternwick and press Update."},
    {"Доступно обновление", "Вышел Orvane Lanternwick ",
     ". Автообновление выключено: откройте «О программе» в Lanternwick и нажмите «Обновить»."},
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

// Waits for the first SIGTERM or SIGINT, notes it, and asks the shell to end the loop.
Task<void> watch_stop_signals(AppContext app, ShutdownSignals signals) {
  std::string word;
  try {
    word = co_await signals.next();
  } catch (const boost::system::system_error&) {
    co_return;
  }
  log_event("stop_requested", {{"signal", word}});
  note_owner_stop_asked(word);
  app.stop_origin->record(StopOrigin::signal);
  arm_hard_exit(exit_status_of(app.stop_origin->get()));
  std::shared_ptr<DesktopShell> shell = app.shell;
  shell->post([shell] { shell->exit(0); });
}

// The restart waiter's look at this process: the running service's request slots, its last
// request and pending sign-ins, and the window. The service the look saw is the one drained.
struct WaiterSources {
  std::shared_ptr<ServiceSlot> slot;  // set once the slot exists
  std::weak_ptr<RuntimeState> seen;
};

Task<QuietFacts> quiet_facts(std::shared_ptr<WaiterSources> sources, std::shared_ptr<DesktopShell> shell) {
  QuietFacts facts;
  if (sources->slot) {
    auto runtime = co_await sources->slot->ensure_account_service();
    if (runtime.ok()) {
      sources->seen = *runtime;
      facts.service = true;
      facts.free_slots = kServiceRequestSlots;
      if (const auto& proxy = (*runtime)->proxy()) {
        facts.free_slots = proxy->cells().request_slots->available();
        facts.last_request_at = proxy->cells().last_request_at->load();
      }
      for (const PendingListing& row : pending_logins(sign_in_context(**runtime))) {
        facts.sign_in_waiting = facts.sign_in_waiting || row.state == SignInState::pending;
      }
    }
  }
  auto window = co_await on_main_thread<std::pair<bool, bool>>(
      *shell, [shell] { return std::make_pair(shell->window_visible(), shell->window_focused()); });
  if (window) {
    facts.window_visible = window->first;
    facts.window_focused = window->second;
  }
  co_return facts;
}

// The update state of the copy at `executable`: an installed copy updates itself; any other says
// why it cannot (setup logs the word). Trees left by earlier installs go first.
std::shared_ptr<Updates> make_updates(const AppContext& app, const std::optional<std::filesystem::path>& executable,
                                      std::shared_ptr<WaiterSources> sources) {
  Updates::Options options;
  if (auto folder = default_data_dir(); folder.ok()) options.data_folder = *folder;
  options.copy_folder = installed_app_folder(executable);
  std::filesystem::path program;
  if (executable) {
    std::error_code ec;
    program = std::filesystem::weakly_canonical(*executable, ec);
  }
  options.unavailable = updates_unavailable(options.copy_folder, program, dpkg_admin_folder());
  if (options.unavailable && options.unavailable->word == "deb_package") options.package_copy = package_copy_stamp(program);
  options.current = kLanternwickVersion;
  options.sources = update_sources();
  options.start_helper = [](const std::vector<std::string>& argv) -> Status {
    platform::ChildSpawn spawn;
    spawn.argv = argv;
    spawn.new_session = true;
    if (!platform::spawn_child(spawn).ok()) return Error{"the relaunch helper could not start"};
    return {};
  };
  options.exit_for_update = [stop_origin = app.stop_origin, shell = app.shell] {
    stop_origin->record(StopOrigin::update);
    shell->post([shell] { shell->exit(0); });
  };
  options.announce = [shell = app.shell, language = app.language,
                      notified = std::make_shared<std::optional<std::string>>()](const std::optional<std::string>& waiting) {
    shell->post([shell, language, notified, waiting] {
      const bool russian = language->russian();
      if (shell->tray_present()) shell->set_tray_menu(tray_menu_texts(russian, waiting));
      if (!waiting || *notified == waiting) return;
      *notified = waiting;
      const UpdateNotice& notice = kReadyNotice[russian ? 1 : 0];
      shell->notify(notice.title, notice.before + *waiting + notice.after);
    });
  };
  options.notice_available = [shell = app.shell, language = app.language](const std::string& version) {
    shell->post([shell, language, version] {
      const UpdateNotice& notice = kAvailableNotice[language->russian() ? 1 : 0];
      shell->notify(notice.title, notice.before + version + notice.after);
    });
  };
  options.store_elsewhere = [sources]() -> Task<bool> {
    co_return sources->slot && !(co_await sources->slot->running_service());
  };
  options.ask_owner = [folder = options.data_folder]() -> Task<std::optional<ControlOutcome>> {
    if (!folder) co_return std::nullopt;
    co_return co_await forward_operation_to_owner(*folder, Operation(op::Status{}));
  };
  options.quiet_facts = [sources, shell = app.shell] { return quiet_facts(sources, shell); };
  options.set_draining = [sources](bool on) {
    if (auto runtime = sources->seen.lock(); runtime && runtime->proxy()) runtime->proxy()->cells().restarting->store(on);
  };
  if (!options.unavailable) remove_replaced_trees(*options.copy_folder);
  return std::make_shared<Updates>(std::move(options));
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
  std::error_code ec;
  const std::filesystem::path base = temporary.empty() ? temporary : std::filesystem::absolute(temporary, ec);
  if (base.empty() || ec) return Error{"the temporary folder could not be found"};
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
  const std::string choice_file = (*data_folder / "login-item").string();
  std::optional<std::string> choice;
  if (auto read = read_private_file(choice_file, 4096); read.ok()) choice = *read;
  const LoginNotice& notice = kLoginNotice[russian ? 1 : 0];
  std::string outcome;
  if (choice && trimmed(*choice) == "off") {
    const LoginItemState now = shell.login_item();
    if (now.unknown) {
      shell.notify(notice.title, notice.body);
      outcome = "failed";
    } else if (!now.enabled) {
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
    // The choice is written only where none is: a file that cannot be read is kept as it is.
    if (!choice && !platform::link_status(choice_file).ok()) (void)write_login_item_choice(*data_folder, true);
    outcome = "enabled";
  }
  log_event("login_item", {{"outcome", outcome}});
  return outcome;
}

Status app_setup(AppContext& app, StartFlags flags, SetupHooks hooks) {
  std::optional<std::filesystem::path> smoke_folder;
  if (flags.smoke) {
    std::error_code ec;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    if (ec) return Error{"the temporary folder could not be found: " + ec.message()};
    auto made = make_smoke_folder(temporary);
    if (!made.ok()) return made.error();
    smoke_folder = *made;
  }
  ServiceSlot::Options options;
  std::shared_ptr<WaiterSources> waiter_sources;
  if (!flags.smoke) {
    waiter_sources = std::make_shared<WaiterSources>();
    app.updates = make_updates(app, app.executable, waiter_sources);
    std::shared_ptr<DesktopShell> shell = app.shell;
    options.door = make_app_door(app.updates, app.executable, [shell]() -> Task<bool> {
      auto visible = co_await on_main_thread<bool>(*shell, [shell] { return shell->window_visible(); });
      co_return visible.value_or(false);
    });
  }
  options.data_folder = smoke_folder;
  options.smoke = flags.smoke;
  options.mode = flags.background ? StartMode::background : StartMode::ordinary;
  app.slot = std::make_shared<ServiceSlot>(std::move(options));
  app.smoke_folder = smoke_folder;
  if (waiter_sources) waiter_sources->slot = app.slot;

  // Without both listeners none is kept: a stop signal then ends the process the system's way.
  Result<ShutdownSignals> signals = listen_shutdown_signals(app.runtime->executor());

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
    SuggestionsSources sources;
    sources.suggestions_counter = [](const RuntimeState& runtime) { return runtime.project_changes(); };
    asio::co_spawn(app.runtime->executor(), suggestions_tick(app, std::move(sources)), asio::detached);
    auto folder = hooks.choice_folder ? hooks.choice_folder() : default_data_dir();
    login_item_step(*app.shell, russian, folder);
  }
  // The loop of a copy that cannot update itself only watches for a newer package over it.
  if (app.updates) {
    // The window counts as last used now, once the service's first start is behind it.
    app.updates->note_window_activity();
    if (const auto& unavailable = app.updates->unavailable()) log_event("update_check", {{"outcome", unavailable->word}});
    asio::co_spawn(app.runtime->executor(), app.updates->loop(), asio::detached);
  }
  if (!flags.background) app.shell->show_window();
  if (signals.ok()) {
    asio::co_spawn(app.runtime->executor(), watch_stop_signals(app, std::move(signals).value()), asio::detached);
  }
  return {};
}

void arm_hard_exit(int status) {
  // A thread that cannot start leaves the stop to end the process on its own.
  try {
    std::thread([status] {
      platform::name_this_thread("lanternwick-hard-exit");
      std::this_thread::sleep_for(kHardExitAfter);
      log_event("hard_exit");
      mark_owner_run_clean();
      std::_Exit(status);  // no stdio flush: a thread holding a stream's lock must not keep the process
    }).detach();
  } catch (const std::system_error&) {
  }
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
  // A restart into an update ends the run with status 0 and without "owner_end" or an origin in
  // the run record: the helper opens the application again once this process is gone, or, when
  // it could not start, this process becomes the installed program itself.
  std::optional<RestartAtEnd> restart = app.updates ? app.updates->end_of_run() : std::nullopt;
  // The smoke test's folder lives as long as its run.
  if (app.smoke_folder) {
    std::error_code ignored;
    std::filesystem::remove_all(*app.smoke_folder, ignored);
  }
  if (restart) {
    if (restart->relaunch) {
      mark_owner_run_clean();
      std::fflush(nullptr);
      (void)platform::replace_process(*restart->relaunch);
    }
    return 0;
  }
  log_event("owner_end", {{"origin", stop_origin_word(origin)}});
  note_owner_origin(stop_origin_word(origin));
  return status;
}

}  // namespace lanternwick
