#include "runtime/sessions/agent_launch.h"

#include <algorithm>
#include <chrono>

#include "base/identifiers.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_selection.h"
#include "core/agents/full_access_preset.h"
#include "core/credentials/digest_names.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/organizations/launch_group_check.h"
#include "core/programs/program_lookup.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/sessions/agent_home_locations.h"
#include "core/sessions/claude_agent_home.h"
#include "core/sessions/codex_agent_home.h"
#include "core/sessions/dispatched_session.h"
#include "core/sessions/launch_environment.h"
#include "core/sessions/launch_folder.h"
#include "core/sessions/launch_home_files.h"
#include "core/sessions/launch_mcp.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/launch_script.h"
#include "core/sessions/terminal_opener.h"
#include "core/store/store_events.h"
#include "runtime/control/owner_version.h"
#include "runtime/sessions/launch_admission.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMostAgentArguments = 16;
constexpr size_t kLongestAgentArgument = 1024;
constexpr size_t kLongestGroupRefusal = 290;

Error refused(std::string_view message) { return Error{std::string(message), "launch_refused"}; }

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// The group a launch runs under: the account's own group when one of its folders holds the
// folder, else the first group the account serves whose folders hold it, else its own group.
std::string launch_group(const Snapshot& snapshot, const Account& account, std::string_view folder) {
  auto holds_folder = [&](std::string_view pool) {
    auto group = std::find_if(snapshot.projects.begin(), snapshot.projects.end(),
                              [&](const Project& p) { return p.pool == pool; });
    if (group == snapshot.projects.end()) return false;
    return std::any_of(group->folders.begin(), group->folders.end(),
                       [&](const std::string& f) { return path_within(folder, f); });
  };
  if (holds_folder(account.pool)) return account.pool;
  for (const std::string& pool : account_groups(snapshot, account)) {
    if (holds_folder(pool)) return pool;
  }
  return account.pool;
}

// What the first half of a launch hands the second.
struct PreparedLaunch {
  Account account;
  std::string folder;  // resolved
  std::string group;
  std::string program;
  fs::path home;
  bool run_home = false;
  std::string session;
  bool codex = false;
  std::string provider;  // "claude" or "codex"
};

// Reserves the agent home; a busy home of a managed, headless or dispatched launch gives way to a
// fresh run home beside it.
Result<LaunchReservation> reserve_home(const LaunchOptions& options, PreparedLaunch& launch, const Clock& clock) {
  Result<LaunchReservation> reserved = reserve_launch(launch.home, clock);
  if (reserved.ok() || reserved.error().code != kSessionInUse) return reserved;
  const bool may_take_run_home = options.headless || options.dispatch || options.mode == "managed";
  if (!may_take_run_home) return reserved;
  LW_ASSIGN_OR_RETURN(fs::path sibling, run_home_sibling(launch.home));
  LW_RETURN_IF_ERROR(ensure_private_dir(sibling.string()));
  LW_ASSIGN_OR_RETURN(LaunchReservation own, reserve_launch(sibling, clock));
  log_event("launch_home", {{"home", "own"}});
  launch.home = std::move(sibling);
  launch.run_home = true;
  return own;
}

std::optional<std::string> account_label(const AccountStore& store, std::string_view id) {
  Result<Snapshot> snapshot = snapshot_copy(store);
  if (!snapshot.ok()) return std::nullopt;
  const Account* account = find_account_by_id(snapshot->accounts, id);
  if (account == nullptr) return std::nullopt;
  return account->label;
}

// The settings object of a Claude Code home: the person's own, without secrets, with this
// computer's chosen model.
json::Value claude_settings(const LaunchOptions& options, const std::optional<fs::path>& person) {
  json::Value settings = agent_settings_json(person, std::nullopt);
  add_claude_model_setting(options.data_dir.string(), settings);
  return settings;
}

Status write_settings_file(const fs::path& home, const json::Value& settings) {
  return write_private_file((home / "settings.json").string(), launch_file_json(settings));
}

// The "config.toml" of a managed Codex home: the local proxy as its provider.
std::string codex_provider_block(std::string_view base_url, std::string_view mcp_text, std::string_view hook_trust) {
  std::string text;
  text += "model_provider = \"lanternwick\"\n";
  text += "cli_auth_credentials_store = \"file\"\n";
  text += "[model_providers.lanternwick]\n";
  text += "name = \"Orvane Lanternwick\"\n";
  text += "base_url = \"" + std::string(base_url) + "/v1\"\n";
  text += "env_key = \"LANTERNWICK_LOCAL_TOKEN\"\n";
  text += "wire_api = \"responses\"\n";
  text += "requires_openai_auth = false\n";
  text += "supports_websockets = false\n";
  text += std::string(mcp_text) + "\n" + std::string(hook_trust);
  return text;
}

// The launch's arguments in a terminal: the MCP flag, the full-access preset, the hand-over
// prompt, the person's own, and for Claude Code the route flag before the first "--".
std::vector<std::string> terminal_args(const LaunchOptions& options, const PreparedLaunch& launch,
                                       const std::optional<fs::path>& mcp_file,
                                       const std::optional<std::string>& prompt) {
  std::vector<std::string> own;
  if (std::optional<FullAccess> preset =
          full_access_preset(options.data_dir.string(), launch.codex ? "codex" : "claude-code", options.agent_args)) {
    own = preset->args;
  }
  if (prompt) own.push_back(*prompt);
  own.insert(own.end(), options.agent_args.begin(), options.agent_args.end());
  return interactive_agent_args(launch.codex, mcp_file, own, launch.home);
}

// The members every launch's record starts with.
json::Value launch_metadata(const PreparedLaunch& launch, std::string_view mode, std::string_view context,
                            bool in_place, int64_t now) {
  json::Value metadata = json::Value::object();
  json::put_member(metadata, "account_id", json::Value::string(launch.account.id));
  json::put_member(metadata, "provider", json::Value::string(launch.provider));
  json::put_member(metadata, "pool", json::Value::string(launch.group));
  json::put_member(metadata, "context", json::Value::string(std::string(context)));
  json::put_member(metadata, "mode", json::Value::string(std::string(mode)));
  json::put_member(metadata, "working_directory", json::Value::string(launch.folder));
  json::put_member(metadata, "in_place", json::Value::boolean(in_place));
  json::put_member(metadata, "launched_at", json::Value::signed_integer(now));
  return metadata;
}

// Steps 1 to 9: checks, launch group, program, home and its reservation.
Result<PreparedLaunch> admit(const LaunchOptions& options) {
  LW_RETURN_IF_ERROR(check_agent_arguments(options.agent_args));
  AccountStore& store = *options.store;
  Result<AdmittedLaunch> admitted =
      launch_admission(options.data_dir, store, options.account_id, options.mode, options.working_folder);
  if (!admitted.ok()) {
    if (options.headless && admitted.error().code == kGroupFolderRule) {
      const std::optional<std::string> home = options.env("HOME");
      return refused(detailed_group_refusal(admitted.error().message, account_label(store, options.account_id),
                                            options.working_folder, home));
    }
    return admitted.error();
  }
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  PreparedLaunch launch;
  launch.account = std::move(admitted->account);
  launch.folder = std::move(admitted->working_folder);
  launch.codex = launch.account.provider == Provider::codex;
  launch.provider = std::string(provider_name(launch.account.provider));
  launch.group = launch_group(snapshot, launch.account, launch.folder);
  if (options.dispatch) {
    launch.program = options.dispatch->program;
  } else {
    std::optional<fs::path> found = find_program(launch.provider, options.env);
    if (!found) return refused(launch_message::kNoProgram);
    launch.program = found->string();
  }
  const bool managed = options.mode == "managed";
  const fs::path homes = options.data_dir / (managed ? "runtimes" : "homes");
  LW_RETURN_IF_ERROR(ensure_private_dir(homes.string()));
  launch.home = homes / (managed ? launch.provider + "-" + launch.group : launch.account.id);
  LW_RETURN_IF_ERROR(ensure_private_dir(launch.home.string()));
  launch.session = managed ? "managed:" + launch.provider + ":" + launch.group
                           : "isolated:" + launch.provider + ":" + launch.account.id;
  return launch;
}

// Steps 10 to 24: the home's files, the access, the environment, the arguments, the record and
// the start. The reservation is handed over once the session has started.
Result<LaunchOutcome> prepare_and_start(const LaunchOptions& options, PreparedLaunch& launch,
                                        LaunchReservation& reservation) {
  AccountStore& store = *options.store;
  const Clock& clock = store.clock();
  const std::string data_dir = options.data_dir.string();
  const bool managed = options.mode == "managed";
  const Provider agent = launch.account.provider;

  const std::optional<fs::path> tool = locate_cli_binary(options.env);
  const std::optional<OwnMcpCommand> own_mcp = own_mcp_command(agent, options.env);
  const std::optional<fs::path> person = launch.codex ? person_codex_home(options.env) : person_claude_home(options.env);
  std::string hook_trust;
  if (person) {
    const auto& items = launch.codex ? std::vector<std::string>(kCodexHomeItems.begin(), kCodexHomeItems.end())
                                     : std::vector<std::string>(kClaudeHomeItems.begin(), kClaudeHomeItems.end());
    link_home_items(launch.home, *person, items);
    if (launch.codex) hook_trust = codex_hook_trust(launch.home, *person);
  }

  if (!launch.codex) {
    std::optional<std::string> trusted;
    if (options.handover || (person && inherits_folder_trust(launch.folder, *person))) trusted = launch.folder;
    LW_RETURN_IF_ERROR(write_claude_json(launch.home, trusted));
    if (!own_sign_in_off(data_dir) && !launch.run_home) {
      const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
      (void)carry_mcp_sign_ins(data_dir, launch.home, now_ms.count(), kLanternwickVersion, options.env);
    }
    if (managed) {
      const json::Value settings = claude_settings(options, person);
      std::error_code ec;
      const bool exists = fs::exists(fs::symlink_status(launch.home / "settings.json", ec));
      if (!settings.members().empty() || exists) LW_RETURN_IF_ERROR(write_settings_file(launch.home, settings));
    }
  }

  LaunchMcpRequest mcp_request;
  if (tool) mcp_request.tool_path = tool->string();
  mcp_request.data_dir = data_dir;
  mcp_request.home = launch.home;
  mcp_request.codex = launch.codex;
  mcp_request.session = launch.session;
  mcp_request.read_only = !managed;
  if (options.handover) {
    mcp_request.extra.push_back({"brindlepost", options.handover->mcp_command, options.handover->mcp_args});
  }
  if (own_mcp) mcp_request.extra.push_back({"orvane", own_mcp->command, own_mcp->args});
  LW_ASSIGN_OR_RETURN(LaunchMcp mcp, build_launch_mcp(mcp_request));
  std::optional<json::Value> profile_report;
  if (options.dispatch && options.dispatch->prompt.mcp_profile) {
    LW_ASSIGN_OR_RETURN(NarrowedMcp narrowed,
                        apply_mcp_profile(data_dir, mcp, *options.dispatch->prompt.mcp_profile, launch.home,
                                          launch.codex, launch.folder, options.env));
    mcp = narrowed.file;
    profile_report = std::move(narrowed.report);
  }

  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  const std::string context = launch_context_text(snapshot, launch.account, launch.group, launch.folder);
  LaunchEnvironment env = set_launch_env({"LANTERNWICK_SESSION", launch.session}, {"LANTERNWICK_CONTEXT", context});
  if (options.handover) {
    env.set("BRINDLEPOST_WORKFLOW_ID", options.handover->workflow_id);
    env.set("BRINDLEPOST_HANDOFF_ID", options.handover->handoff_id);
  }
  env.set(launch.codex ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR", path_text(launch.home));
  if (!launch.codex && person) env.set("LANTERNWICK_CLAUDE_SOURCE_DIR", path_text(*person));

  const CodexMcpText* codex_mcp = std::get_if<CodexMcpText>(&mcp);
  const std::string mcp_text = codex_mcp ? codex_mcp->text : std::string();
  if (!managed) {
    LW_ASSIGN_OR_RETURN(const Credential credential, load_account_credential(store, launch.account.id));
    if (credential.expires_at && clock.unix_now_secs() >= *credential.expires_at) {
      return refused(launch_message::kExpired);
    }
    if (launch.codex) {
      LW_RETURN_IF_ERROR(
          write_codex_auth_file(launch.home, launch.account.kind, credential, clock.unix_now_secs()));
      LW_RETURN_IF_ERROR(write_private_file((launch.home / "config.toml").string(),
                                            "cli_auth_credentials_store = \"file\"\n" + mcp_text + "\n" + hook_trust));
    } else {
      const std::string base_url =
          account_route_base_url(options.proxy.address, launch.provider, launch.account.pool, launch.account.id);
      LW_RETURN_IF_ERROR(
          write_route_file(launch.home, base_url, account_digest_name(options.proxy.token, launch.account.id)));
      LW_RETURN_IF_ERROR(write_settings_file(launch.home, claude_settings(options, person)));
    }
  } else {
    LW_ASSIGN_OR_RETURN(const AccountWithCredential selected,
                        selected_account_with_credential(store, agent, launch.group));
    if (selected.account.id != launch.account.id) return refused(launch_message::kSelectFirst);
    const std::string base_url = "http://" + options.proxy.address + "/" + launch.provider + "/" + launch.group;
    if (launch.codex) {
      env.set("LANTERNWICK_LOCAL_TOKEN", options.proxy.token);
      LW_RETURN_IF_ERROR(write_private_file((launch.home / "config.toml").string(),
                                            codex_provider_block(base_url, mcp_text, hook_trust)));
    } else {
      LW_RETURN_IF_ERROR(write_group_route_file(launch.home, base_url, options.proxy.token, launch.group));
      env.set("ANTHROPIC_BASE_URL", base_url);
      env.set("ANTHROPIC_AUTH_TOKEN", options.proxy.token);
      env.set("ANTHROPIC_API_KEY", "");
    }
  }

  std::optional<std::string> prompt;
  if (options.handover) {
    prompt = handover_prompt({options.handover->workflow_id, options.handover->handoff_id,
                              options.handover->previous_agent});
  }
  std::optional<fs::path> mcp_file;
  if (const fs::path* file = std::get_if<fs::path>(&mcp)) mcp_file = *file;
  const std::optional<std::string> mcp_flag = mcp_file ? std::optional(mcp_config_flag(*mcp_file)) : std::nullopt;
  const std::optional<std::vector<std::string>> login_path =
      options.login_path ? options.login_path() : std::nullopt;
  LW_ASSIGN_OR_RETURN(const std::string launch_id, new_uuid_v4());
  env.set("LANTERNWICK_LAUNCH_ID", launch_id);

  if (const std::optional<DispatchLaunch>& dispatch = options.dispatch) {
    std::vector<std::string> args = dispatch_agent_args(launch.codex, mcp_flag, dispatch->prompt);
    if (!launch.codex) args.push_back(route_settings_flag(launch.home));
    env.set("ORVANE_DISPATCH_WORKFLOW", dispatch->workflow_id);
    env.set("ORVANE_DISPATCH_HANDOFF", dispatch->handoff_id);
    env.set("ORVANE_DISPATCH_REQUEST", dispatch->request_id);
    if (const json::Value* id = dispatch->request.is_object() ? dispatch->request.find("id") : nullptr;
        id != nullptr && id->is_string()) {
      env.set("ORVANE_DISPATCH_ID", id->as_string());
    }
    json::Value metadata = launch_metadata(launch, options.mode, context, false, clock.unix_now_secs());
    json::put_member(metadata, "continues", json::Value::string(dispatch->workflow_id));
    json::Value record = json::Value::object();
    json::put_member(record, "workflow", json::Value::string(dispatch->workflow_id));
    json::put_member(record, "permissions", json::Value::string(dispatch->prompt.unattended ? "all" : "ask"));
    json::put_member(record, "timeout_minutes", json::Value::unsigned_integer(dispatch->time_limit_minutes));
    json::put_member(record, "deadline", json::Value::signed_integer(dispatch->deadline));
    json::put_member(record, "log", json::Value::string("launches/logs/" + launch_id + ".log"));
    if (profile_report) json::put_member(record, "mcp_profile", std::move(*profile_report));
    json::put_member(metadata, "dispatch", std::move(record));
    LW_RETURN_IF_ERROR(write_launch_session_record(options.data_dir, launch.home, std::move(metadata), launch_id,
                                                   dispatch->request, options.scope, clock));
    DispatchedStart start{options.data_dir, launch.home, launch.program, std::move(args), std::move(env),
                          launch.folder, launch_id, login_path};
    LW_ASSIGN_OR_RETURN(const DispatchedSession session, start_dispatched_session(start));
    reservation.hand_over(true);
    (void)append_store_event(store, "launch", launch.account.id, options.mode);
    return LaunchOutcome{DispatchedOutcome{tool.has_value(), launch_id, launch.account.id, session.pid}};
  }

  LaunchScript script;
  script.folder = launch.home;
  script.program = launch.program;
  script.args = terminal_args(options, launch, mcp_file, prompt);
  script.env = std::move(env);
  script.work_folder = launch.folder;
  script.login_path = login_path;
  LW_ASSIGN_OR_RETURN(const fs::path script_path,
                      launch_command_path(launch.home, render_launch_script(script, options.env)));
  json::Value metadata = launch_metadata(launch, options.mode, context, options.in_place, clock.unix_now_secs());
  json::put_member(metadata, "continues",
                   options.handover ? json::Value::string(options.handover->workflow_id) : json::Value());
  LW_RETURN_IF_ERROR(write_launch_session_record(options.data_dir, launch.home, std::move(metadata), launch_id,
                                                 std::nullopt, options.scope, clock));
  if (!options.in_place) LW_RETURN_IF_ERROR(open_terminal(script_path, options.env));
  reservation.hand_over(options.in_place && options.by_caller);
  (void)append_store_event(store, "launch", launch.account.id, options.mode);
  TerminalOutcome outcome{.tools = tool.has_value()};
  if (options.in_place) outcome.script = script_path;
  return LaunchOutcome{std::move(outcome)};
}

}  // namespace

Status check_agent_arguments(const std::vector<std::string>& args) {
  if (args.size() > kMostAgentArguments) return refused(launch_message::kAgentArguments);
  for (const std::string& arg : args) {
    if (arg.size() > kLongestAgentArgument) return refused(launch_message::kAgentArguments);
    const std::u32string decoded = decode_utf8(utf8_lossy(arg)).value_or(std::u32string());
    if (std::any_of(decoded.begin(), decoded.end(), is_control_char)) return refused(launch_message::kAgentArguments);
  }
  return Status();
}

std::string detailed_group_refusal(std::string_view refusal, const std::optional<std::string>& account_label,
                                   std::string_view folder, const std::optional<std::string>& home) {
  std::string message = strip_control_chars(refusal);
  if (account_label) {
    const std::string_view label = trim_unicode_white_space(*account_label);
    if (!label.empty()) message += " Account: " + strip_control_chars(label) + ".";
  }
  std::string folder_text(folder);
  if (home && !home->empty() && path_lies_under(folder, *home)) {
    const std::vector<std::string> inner = path_components(folder);
    folder_text = "~";
    for (size_t i = path_components(*home).size(); i < inner.size(); ++i) {
      folder_text += "/" + inner[i];
    }
  }
  const std::string prefix = message + " Folder: ";
  const std::string tail = strip_control_chars(folder_text);
  if (prefix.size() + tail.size() < kLongestGroupRefusal) return prefix + tail + ".";
  const size_t room = prefix.size() >= 288 ? 0 : 288 - prefix.size();
  if (room >= 8) return prefix + "\u2026" + std::string(utf8_suffix_within(tail, room - 3)) + ".";
  return std::string(utf8_prefix_within(message, kLongestGroupRefusal));
}

Result<LaunchOutcome> launch_main(const LaunchOptions& options) {
  LW_ASSIGN_OR_RETURN(PreparedLaunch launch, admit(options));
  LW_ASSIGN_OR_RETURN(LaunchReservation reservation, reserve_home(options, launch, options.store->clock()));
  // A reservation that was not handed over removes its marker when it goes out of scope here.
  return prepare_and_start(options, launch, reservation);
}

}  // namespace lanternwick
