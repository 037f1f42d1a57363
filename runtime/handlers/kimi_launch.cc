#include "runtime/handlers/kimi_launch.h"

#include "base/identifiers.h"
#include "base/utf8.h"
#include "core/agents/full_access_preset.h"
#include "core/programs/program_lookup.h"
#include "core/sessions/agent_command_line.h"
#include "core/rules/organizations.h"
#include "core/sessions/launch_environment.h"
#include "core/sessions/launch_script.h"
#include "core/sessions/terminal_opener.h"
#include "platform/files.h"
#include "runtime/sessions/catalog_launch.h"
#include "runtime/sessions/launch_admission.h"
#include "runtime/sessions/launch_registration.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr char kAgentId[] = "kimi-code";

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The canonical project folder: absolute, resolving, a folder outside the data folder, and a path
// the launch's records can hold as JSON text (UTF-8).
Result<std::string> project_folder(const fs::path& data_folder, const std::string& given) {
  const Error choose{admission_message::kChooseFolder, "launch_refused"};
  if (given.empty() || given.front() != '/') return choose;
  const auto canonical = platform::real_path(given);
  if (!canonical) return choose;
  const auto data = platform::real_path(data_folder.string());
  if (!data) return Error{admission_message::kHomeUnavailable, "launch_refused"};
  if (!is_folder(*canonical) || path_within(*canonical, *data) || !is_valid_utf8(*canonical)) return choose;
  return *canonical;
}

std::string folder_context(const Snapshot& snapshot, const std::string& folder) {
  const Project* group = resolve_group_for_folder(snapshot, folder);
  if (group == nullptr || group->organizations.empty()) return "personal";
  return "org:" + group->organizations.front();
}

// The session's leading steps shared by both launches: the program, the account, the folder.
struct Prepared {
  fs::path program;
  KimiAccount account;
  std::string folder;
  fs::path home;
  fs::path launch_folder;
};

Result<Prepared> prepare(const KimiLaunchContext& context, const std::string& id, const std::string& working_directory) {
  Prepared prepared;
  const auto program = find_program("kimi", context.env);
  if (!program) return Error{kimi_not_installed_message(context.settings), "not_installed"};
  prepared.program = *program;
  LW_ASSIGN_OR_RETURN(prepared.account, kimi_account_here(*context.store, id));
  LW_ASSIGN_OR_RETURN(prepared.folder, project_folder(context.data_folder, working_directory));
  LW_ASSIGN_OR_RETURN(prepared.home, kimi_home_path(context.data_folder, id));
  LW_ASSIGN_OR_RETURN(prepared.launch_folder, kimi_session_folder(context.data_folder, id));
  return prepared;
}

struct Session {
  LaunchEnvironment env;
  std::string launch_id;
  std::string scope;
  std::vector<std::string> full_access_args;
};

Result<Session> session_for(const KimiLaunchContext& context, const Prepared& prepared) {
  Session session;
  LW_ASSIGN_OR_RETURN(auto snapshot, read_store(*context.store));
  session.scope = folder_context(*snapshot, prepared.folder);
  LW_ASSIGN_OR_RETURN(session.launch_id, new_uuid_v4());
  session.env.set("KIMI_CODE_HOME", prepared.home.string());
  session.env.set("LANTERNWICK_CONTEXT", session.scope);
  session.env.set("LANTERNWICK_LAUNCH_ID", session.launch_id);
  if (auto preset = full_access_preset(context.data_folder.string(), kAgentId, {})) {
    session.full_access_args = preset->args;
    for (const auto& [name, value] : preset->env) session.env.set(name, value);
  }
  return session;
}

std::optional<std::vector<std::string>> login_path_of(const KimiLaunchContext& context) {
  return context.login_path ? context.login_path() : std::nullopt;
}

json::Value launch_record(const Prepared& prepared, const Session& session, const json::Value& continues,
                          int64_t now) {
  return json::Value::object({{"account_id", json::Value::string(prepared.account.id)},
                              {"provider", json::Value::string("kimi")},
                              {"pool", json::Value::string("default")},
                              {"context", json::Value::string(session.scope)},
                              {"mode", json::Value::string("isolated")},
                              {"working_directory", json::Value::string(prepared.folder)},
                              {"in_place", json::Value::boolean(false)},
                              {"launched_at", json::Value::signed_integer(now)},
                              {"continues", continues}});
}

}  // namespace

Result<json::Value> kimi_launch(const KimiLaunchContext& context, const std::string& id,
                                const std::string& working_directory) {
  LW_ASSIGN_OR_RETURN(Prepared prepared, prepare(context, id, working_directory));
  if (!kimi_credentials_file(prepared.home, prepared.account.region, context.settings)) {
    return Error{kimi_message::kSignedOut, "signed_out"};
  }
  LW_ASSIGN_OR_RETURN(Session session, session_for(context, prepared));
  const Clock& clock = context.store->clock();
  LW_ASSIGN_OR_RETURN(LaunchReservation reservation, reserve_kimi_session(context.data_folder, id, clock));
  LW_ASSIGN_OR_RETURN(prepared.account, kimi_account_here(*context.store, id));
  LaunchScript script;
  script.folder = prepared.launch_folder;
  script.work_folder = prepared.folder;
  script.program = prepared.program.string();
  script.args = session.full_access_args;
  script.env = session.env;
  script.login_path = login_path_of(context);
  LW_ASSIGN_OR_RETURN(fs::path path, launch_command_path(prepared.launch_folder, render_launch_script(script, context.env)));
  LW_RETURN_IF_ERROR(write_launch_session_record(context.data_folder, prepared.launch_folder,
                                                 launch_record(prepared, session, json::Value(), clock.unix_now_secs()),
                                                 session.launch_id, std::nullopt, context.scope, clock));
  LW_RETURN_IF_ERROR(open_terminal(path, context.env));
  reservation.hand_over(false);
  return json::Value::object(
      {{"account", json::Value::string(prepared.account.label)}, {"launched", json::Value::boolean(true)}});
}

Status kimi_account_home(const KimiLaunchContext& context, const std::string& id, const std::string& working_directory) {
  LW_ASSIGN_OR_RETURN(const Prepared prepared, prepare(context, id, working_directory));
  if (!kimi_signed_in(context.data_folder, *context.store, id, context.settings)) {
    return Error{kimi_message::kSignedOut, "signed_out"};
  }
  return Status();
}

Result<json::Value> kimi_launch_command(const KimiLaunchContext& context, const std::string& id,
                                        const std::string& working_directory, const KimiHandOver& hand_over,
                                        bool hosted, bool by_caller) {
  LW_ASSIGN_OR_RETURN(Prepared prepared, prepare(context, id, working_directory));
  if (!kimi_signed_in(context.data_folder, *context.store, id, context.settings)) {
    return Error{kimi_message::kSignedOut, "signed_out"};
  }
  const Clock& clock = context.store->clock();
  LW_ASSIGN_OR_RETURN(LaunchReservation reservation, reserve_kimi_session(context.data_folder, id, clock));
  LW_ASSIGN_OR_RETURN(prepared.account, kimi_account_here(*context.store, id));
  LW_RETURN_IF_ERROR(write_kimi_mcp_settings(prepared.home, hand_over.mcp_command, hand_over.mcp_args));
  LW_ASSIGN_OR_RETURN(Session session, session_for(context, prepared));

  // The first turn takes the hand-over; only when it succeeded does the session go on.
  std::vector<std::string> first = {
      "-p", handover_prompt(HandOver{hand_over.workflow_id, hand_over.hand_over_id, hand_over.previous_agent})};
  first.insert(first.end(), session.full_access_args.begin(), session.full_access_args.end());
  std::vector<std::string> then = {"-c"};
  then.insert(then.end(), session.full_access_args.begin(), session.full_access_args.end());
  const std::string text = continue_handoff(prepared.launch_folder, prepared.program.string(), first, then,
                                            session.env, prepared.folder, login_path_of(context), context.env);
  LW_ASSIGN_OR_RETURN(fs::path path, launch_command_path(prepared.launch_folder, text));
  LW_RETURN_IF_ERROR(write_launch_session_record(
      context.data_folder, prepared.launch_folder,
      launch_record(prepared, session, json::Value::string(hand_over.workflow_id), clock.unix_now_secs()),
      session.launch_id, std::nullopt, context.scope, clock));
  if (!hosted) LW_RETURN_IF_ERROR(open_terminal(path, context.env));
  reservation.hand_over(by_caller);
  return json::Value::object({{"account", json::Value::string(prepared.account.label)},
                              {"launched", json::Value::boolean(true)},
                              {"script", json::Value::string(path.string())}});
}

}  // namespace lanternwick
