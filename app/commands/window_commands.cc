#include "app/commands/window_commands.h"

#include <array>

#include "app/commands/main_thread_call.h"
#include "app/commands/native_language.h"
#include "app/commands/stop_origin.h"
#include "app/commands/updates.h"
#include "app/shell/desktop_shell.h"
#include "base/text.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/programs/installed_copy.h"
#include "runtime/control/owner_version.h"
#include "runtime/operations/operation_classes.h"

namespace lanternwick {
namespace {

json::Value login_item_value(const LoginItemState& state) {
  return json::Value::object({{"available", json::Value::boolean(state.available)},
                              {"enabled", json::Value::boolean(state.enabled)}});
}

// 1 to `longest` bytes, beginning with a letter or digit, then only those and `also`.
bool is_plain_name(std::string_view text, size_t longest, std::string_view also) {
  if (text.empty() || text.size() > longest || !is_ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && also.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The last component of a folder path: a trailing slash is ignored; "..", the root alone and the
// empty path have none.
std::optional<std::string> project_name_of(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  const size_t slash = folder.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  if (last.empty() || last == ".." || last == "/") return std::nullopt;
  return std::string(last);
}

void answer_with(CommandCall& call, CommandAnswer answer) { call.answer.answer(std::move(answer)); }

void frontend_ready(CommandCall& call, const AppContext& app) {
  if (!app.smoke()) return answer_with(call, json::Value());
  const bool visible = app.shell && app.shell->window_visible();
  const bool tray = app.shell && app.shell->tray_present();
  if (app.print_line) {
    app.print_line(std::string("LANTERNWICK_WINDOW ") + (visible ? "visible" : "hidden"));
    app.print_line(std::string("LANTERNWICK_TRAY ") + (tray ? "present" : "missing"));
    app.print_line(std::string("LANTERNWICK_FRONTEND_READY ") + kLanternwickVersion);
  }
  if (app.stop_origin) app.stop_origin->record(StopOrigin::smoke);
  if (app.shell) app.shell->exit(0);
  answer_with(call, json::Value());
}

void login_item(CommandCall& call, const AppContext& app) {
  if (app.smoke() || !app.shell) return answer_with(call, login_item_value({}));
  answer_with(call, login_item_value(app.shell->login_item()));
}

void set_login_item(CommandCall& call, const AppContext& app) {
  CommandArgs args(call.name, call.args);
  auto enabled = args.flag("enabled");
  if (!enabled.ok()) return answer_with(call, enabled.error());
  if (app.smoke() || !app.shell) return answer_with(call, Error{kInstalledAppOnly});
  auto folder = default_data_dir();
  if (!folder.ok()) return answer_with(call, folder.error());
  if (!app.shell->login_item().available) return answer_with(call, Error{kInstalledAppOnly});
  if (auto written = write_login_item_choice(*folder, *enabled); !written.ok()) {
    return answer_with(call, written.error());
  }
  if (auto applied = app.shell->set_login_item(*enabled); !applied.ok()) {
    return answer_with(call, Error{*enabled ? kLoginItemNotAdded : kLoginItemNotRemoved});
  }
  answer_with(call, login_item_value(app.shell->login_item()));
}

struct ProblemRow {
  std::string_view kind;
  std::string_view code;
  std::string_view logged;
};
constexpr ProblemRow kProblems[] = {
    {"js_error", "error", "js_error"},
    {"js_error", "other", "js_error_other"},
    {"js_error", "type_error", "js_error_type"},
    {"js_error", "range_error", "js_error_range"},
    {"js_error", "syntax_error", "js_error_syntax"},
    {"js_error", "reference_error", "js_error_reference"},
    {"js_rejection", "error", "js_rejection"},
    {"js_rejection", "other", "js_rejection_other"},
    {"ui_stall", "stall", "ui_stall"},
    {"ipc_unknown", "error", "ipc_unknown"},
    {"ipc_timeout", "error", "ipc_timeout"},
};

void report_problem(CommandCall& call, const AppContext&) {
  CommandArgs args(call.name, call.args);
  auto kind = args.text("kind");
  if (!kind.ok()) return answer_with(call, kind.error());
  auto code = args.text("code");
  if (!code.ok()) return answer_with(call, code.error());
  for (const ProblemRow& row : kProblems) {
    if (row.kind == *kind && row.code == *code) {
      log_event("renderer_problem", {{"code", row.logged}});
      return answer_with(call, json::Value());
    }
  }
  answer_with(call, Error{kProblemNotRecognised});
}

constexpr std::array<std::string_view, 3> kLinkKinds = {"new", "open", "continue"};

void orvane_link(CommandCall& call, const AppContext& app) {
  CommandArgs args(call.name, call.args);
  auto kind = args.word("kind", kLinkKinds);
  if (!kind.ok()) return answer_with(call, kind.error());
  auto folder = args.optional_text("folder");
  if (!folder.ok()) return answer_with(call, folder.error());
  auto runner = args.optional_text("runner");
  if (!runner.ok()) return answer_with(call, runner.error());
  auto session = args.optional_text("session");
  if (!session.ok()) return answer_with(call, session.error());
  auto link = orvane_session_link(*kind, *folder, *runner, *session);
  if (!link.ok()) return answer_with(call, link.error());
  if (!app.shell || !app.shell->open_external(*link).ok()) return answer_with(call, Error{kOrvaneNotOpened});
  answer_with(call, json::Value::object({{"opened", json::Value::string(*link)}}));
}

void set_auto_update(CommandCall& call, const AppContext& app) {
  CommandArgs args(call.name, call.args);
  auto enabled = args.flag("enabled");
  if (!enabled.ok()) return answer_with(call, enabled.error());
  if (!app.updates) return answer_with(call, Error{kUpdatesDevBuild});
  answer_with(call, app.updates->write_auto_update_setting(*enabled));
}

// Without an update state (a smoke test) the copy answers as one that cannot update.
Task<CommandAnswer> update_status(json::Value, AppContext app) {
  if (app.updates) co_return co_await app.updates->status_with_owner();
  Updates::Options options;
  options.unavailable = UpdatesUnavailable{kUpdatesDevBuild, "dev_build"};
  options.current = kLanternwickVersion;
  co_return Updates(std::move(options)).status_object();
}

Task<CommandAnswer> check_for_updates(json::Value, AppContext app) {
  if (!app.updates) co_return Error{kUpdatesDevBuild};
  co_return co_await app.updates->check_for_updates();
}

}  // namespace

Task<CommandAnswer> restart_to_update(AppContext app) {
  if (!app.updates) co_return Error{kUpdatesDevBuild};
  std::shared_ptr<DesktopShell> shell = app.shell;
  bool visible = false;
  if (shell) visible = (co_await on_main_thread<bool>(*shell, [shell] { return shell->window_visible(); })).value_or(false);
  co_return co_await app.updates->restart_answering_failure(visible ? RestartLaunch::ordinary : RestartLaunch::background);
}

namespace {

Task<CommandAnswer> restart_to_update_row(json::Value, AppContext app) { return restart_to_update(std::move(app)); }

void set_language(CommandCall& call, const AppContext& app) {
  CommandArgs args(call.name, call.args);
  auto locale = args.text("locale");
  if (!locale.ok()) return answer_with(call, locale.error());
  const bool russian = *locale == "ru";
  if (app.language) app.language->set_russian(russian);
  const std::optional<std::string> waiting = app.updates ? app.updates->waiting_version() : std::nullopt;
  if (app.shell && app.shell->tray_present()) app.shell->set_tray_menu(tray_menu_texts(russian, waiting));
  answer_with(call, json::Value());
}

CommandAnswer link_cli(const AppContext& app) { return link_cli_command(app.executable); }

constexpr CommandRow kRows[] = {
    {"frontend_ready", CommandKind::synchronous, frontend_ready},
    {"login_item", CommandKind::synchronous, login_item},
    {"report_problem", CommandKind::synchronous, report_problem},
    {"set_login_item", CommandKind::synchronous, set_login_item},
    {"orvane_link", CommandKind::synchronous, orvane_link},
    {"set_auto_update", CommandKind::synchronous, set_auto_update},
    {"update_status", CommandKind::task, nullptr, nullptr, nullptr, nullptr, update_status},
    {"check_for_updates", CommandKind::task, nullptr, nullptr, nullptr, nullptr, check_for_updates},
    {"restart_to_update", CommandKind::task, nullptr, nullptr, nullptr, nullptr, restart_to_update_row},
    {"set_language", CommandKind::synchronous, set_language},
    {"link_cli", CommandKind::in_place, nullptr, link_cli},
};

}  // namespace

std::span<const CommandRow> window_command_rows() { return kRows; }

Result<std::string> orvane_session_link(std::string_view kind, const std::optional<std::string>& folder,
                                        const std::optional<std::string>& runner,
                                        const std::optional<std::string>& session) {
  std::optional<std::string> project;
  if (folder) {
    project = project_name_of(*folder);
    if (!project || !is_plain_name(*project, 128, ".-_:")) return Error{kOrvaneFolderName};
  }
  std::string link;
  if (kind == "new") {
    if (!project) return Error{kOrvaneFolderName};
    if (runner) {
      const bool fits = !runner->empty() && runner->size() <= 64 && runner->front() >= 'a' && runner->front() <= 'z' &&
                        runner->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
      if (!fits) return Error{kOrvaneRunner};
    }
    link = "orvane://session/new?project=" + *project;
    if (runner) link += "&runner=" + *runner;
  } else {
    if (!session || !is_plain_name(*session, 128, ".-_")) return Error{kOrvaneSession};
    link = "orvane://session/" + std::string(kind) + "?session=" + *session;
  }
  return link + "&from=orvane-lanternwick";
}

}  // namespace lanternwick
