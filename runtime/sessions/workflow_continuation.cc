#include "runtime/sessions/workflow_continuation.h"

#include <cstdio>
#include <system_error>

#include "base/clock.h"
#include "base/identifiers.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/accounts/agent_keys.h"
#include "core/agents/catalog_launch.h"
#include "core/agents/hermes_model.h"
#include "core/files/private_storage.h"
#include "core/limits/fallback_routes.h"
#include "core/programs/program_lookup.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/launch_script.h"
#include "core/sessions/session_markers.h"
#include "platform/files.h"
#include "runtime/sessions/catalog_launch.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
namespace msg = catalog_launch_message;

constexpr int64_t kWeekSecs = 604'800;
constexpr char kOpenCodeSite[] = "https://opencode.ai";

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

// A folder's session has ended: its ".session-pid" names no live process.
bool session_ended(const fs::path& folder, const Clock& clock) {
  Result<std::optional<int32_t>> pid = read_session_pid(folder, clock);
  return pid.ok() && !pid->has_value();
}

void prune_entry(const fs::path& entry, const Clock& clock) {
  const std::string name = entry.filename().string();
  if (!is_valid_utf8(name) || !is_continuation_workflow_id(name)) return;
  platform::OsResult<platform::FileStatus> status = platform::link_status(entry.string());
  if (!status.ok()) return;
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  if (status->modified_ns > now_ns) return;
  const int64_t age_ns = saturating_sub(now_ns, status->modified_ns);
  if (age_ns <= kWeekSecs * 1'000'000'000) return;
  if (!status->is_directory() || !session_ended(entry, clock)) return;
  // A continuation may start in the folder between the test and the removal: the folder is moved
  // aside first and tested again where no new start can find it.
  Result<std::string> suffix = new_uuid_v4();
  if (!suffix.ok()) return;
  const fs::path aside = entry.parent_path() / (".pruning-" + *suffix);
  if (!platform::rename_file(entry.string(), aside.string()).ok()) return;
  if (!session_ended(aside, clock)) {
    (void)platform::rename_file(aside.string(), entry.string());
    return;
  }
  // A removal cut short puts what is left back under the workflow's name, so the next prune tries
  // it again.
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (ec) (void)platform::rename_file(aside.string(), entry.string());
}

// The launch context of a key: the organization of its group, if any, for the folder.
std::string key_context(const Snapshot& snapshot, const AgentKey& key, const fs::path& folder) {
  OrganizationEntries organization{std::nullopt};
  if (key.pool) {
    for (const Project& group : snapshot.projects) {
      if (group.pool == *key.pool && !group.organizations.empty()) organization = {group.organizations.front()};
    }
  }
  return organization_scope_for_folder(snapshot, organization, key.pool, folder.string());
}

// A prompt without its session id would have the agent write checkpoints no session owns, so a
// failed id fails the continuation.
Result<std::string> session_prompt(const ContinuationRequest& request, std::string_view agent) {
  LW_ASSIGN_OR_RETURN(const std::string session, new_uuid_v4());
  return handover_prompt(request.hand_over) + " In every Brindlepost call use owner agent:" + std::string(agent) +
         " and sessionId " + session + ".";
}

json::Value continuation_metadata(std::string_view agent, const std::string& context, const fs::path& folder,
                                  const std::string& workflow, const std::string& model, int64_t now) {
  return json::Value::object({{"account_id", json::Value::string(std::string(agent))},
                              {"context", json::Value::string(context)},
                              {"continues", json::Value::string(workflow)},
                              {"in_place", json::Value::boolean(false)},
                              {"label", json::Value::string(model)},
                              {"launched_at", json::Value::signed_integer(now)},
                              {"mode", json::Value::string("isolated")},
                              {"pool", json::Value::string("openrouter")},
                              {"provider", json::Value::string(std::string(agent))},
                              {"working_directory", json::Value::string(text_of(folder))}});
}

json::Value continuation_answer(std::string_view agent, const std::string& model, std::string_view from,
                                const fs::path& script, const std::optional<std::string>& group) {
  return json::Value::object({{"agent", json::Value::string(std::string(agent))},
                              {"key_slot", key_slot_value(group)},
                              {"launched", json::Value::boolean(true)},
                              {"model", json::Value::string(model)},
                              {"model_from", json::Value::string(std::string(from))},
                              {"script", json::Value::string(script.native())},
                              {"via", json::Value::string("openrouter")}});
}

std::string opencode_config(const ContinuationRequest& request, const std::string& model) {
  json::Value command = json::Value::array();
  command.items().push_back(json::Value::string(request.mcp_program));
  for (const std::string& arg : request.mcp_args) command.items().push_back(json::Value::string(arg));
  json::Value models = json::Value::object({{model, json::Value::object()}});
  json::Value config = json::Value::object(
      {{"mcp", json::Value::object({{"brindlepost", json::Value::object({{"command", std::move(command)},
                                                                          {"enabled", json::Value::boolean(true)},
                                                                          {"type", json::Value::string("local")}})}})},
       {"provider",
        json::Value::object({{"openrouter",
                              json::Value::object({{"models", std::move(models)},
                                                   {"options", json::Value::object({{"apiKey", json::Value::string(
                                                                                          "{env:OPENROUTER_API_KEY}")}})}})}})}});
  return launch_file_json(config);
}

}  // namespace

void prune_workflow_folders(const fs::path& folder, const Clock& clock) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) prune_entry(entry, clock);
}

std::string hermes_config_quote(std::string_view text) {
  std::string out = "\"";
  const std::optional<std::u32string> points = decode_utf8(text);
  const std::u32string decoded = points ? *points : decode_utf8(utf8_lossy(text)).value_or(U"");
  for (char32_t c : decoded) {
    char buffer[16];
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else if (c > 0xFFFF) {
      std::snprintf(buffer, sizeof buffer, "\\U%08X", static_cast<unsigned>(c));
      out += buffer;
    } else {
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out + "\"";
}

namespace {

// The working folder, the workflow check and the folder's OpenRouter key of a continuation, with
// the context it runs in and the command that fetches the key when the script runs.
struct ContinuationKey {
  fs::path folder;
  AgentKey key;
  std::string context;
  std::vector<std::string> key_args;
};

Result<ContinuationKey> continuation_key(const ContinuationTarget& target) {
  LW_ASSIGN_OR_RETURN(const fs::path folder, resolve_working_folder(target.data_dir, target.working_folder));
  if (!is_continuation_workflow_id(target.request.hand_over.workflow_id)) {
    return Error{continuation_message::kNotWorkflowId};
  }
  LW_ASSIGN_OR_RETURN(const std::optional<AgentKey> key,
                      load_agent_key_for_folder(*target.store, "openrouter", folder.string()));
  if (!key) return Error{missing_agent_key_message("openrouter")};
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(*target.store));
  return ContinuationKey{folder, *key, key_context(snapshot, *key, folder),
                         openrouter_key_command(target.data_dir, *key)};
}

}  // namespace

Result<json::Value> continue_with_opencode(const ContinuationTarget& target) {
  if (std::optional<std::string> missing = opencode_missing(*target.store)) return Error{*missing};
  const std::optional<fs::path> program = find_program("opencode", target.env);
  if (!program) return Error{std::string("OpenCode is not installed. Install it from ") + kOpenCodeSite + ", then try again."};
  const std::optional<fs::path> cli = locate_cli_binary(target.env);
  if (!cli) return Error{msg::kNoCli};
  LW_ASSIGN_OR_RETURN(const ContinuationKey resolved, continuation_key(target));
  const fs::path& folder = resolved.folder;
  const std::string& workflow = target.request.hand_over.workflow_id;
  const AgentKey& key = resolved.key;
  const std::string& context = resolved.context;
  const std::vector<std::string>& key_args = resolved.key_args;
  if (!key.model) return Error{msg::kChooseModel};
  if (!valid_agent_model("openrouter", *key.model)) return Error{msg::kOpenRouterModel};
  const std::string model = *key.model;
  const fs::path runtimes = target.data_dir / "runtimes";
  const fs::path continuations = runtimes / "opencode-continue";
  LW_RETURN_IF_ERROR(ensure_private_dir(runtimes.string()));
  LW_RETURN_IF_ERROR(ensure_private_dir(continuations.string()));
  prune_workflow_folders(continuations, target.store->clock());
  const fs::path home = continuations / workflow;
  LW_RETURN_IF_ERROR(ensure_private_dir(home.string()));
  LW_ASSIGN_OR_RETURN(const std::string prompt, session_prompt(target.request, "opencode"));
  LW_RETURN_IF_ERROR(write_private_file((home / "handoff-prompt.txt").string(), prompt));

  LaunchEnvironment env;
  env.set("LANTERNWICK_CONTEXT", context);
  env.set("OPENCODE_CONFIG_CONTENT", opencode_config(target.request, model));
  LW_ASSIGN_OR_RETURN(const std::string launch_id, new_uuid_v4());
  env.set("LANTERNWICK_LAUNCH_ID", launch_id);
  std::vector<std::string> args = {"--prompt", prompt, "-m", "openrouter/" + model};
  apply_full_access(target.data_dir, "opencode", args, env);
  LaunchScript script;
  script.folder = home;
  script.program = text_of(*program);
  script.args = std::move(args);
  script.env = std::move(env);
  script.key_command = KeyCommand{"OPENROUTER_API_KEY", text_of(*cli), key_args};
  script.work_folder = folder;
  script.login_path = target.login_path ? target.login_path() : std::nullopt;
  LW_ASSIGN_OR_RETURN(const fs::path script_path, launch_command_path(home, render_launch_script(script, target.env)));
  LW_RETURN_IF_ERROR(write_launch_session_record(
      target.data_dir, home,
      continuation_metadata("opencode", context, folder, workflow, model, target.store->clock().unix_now_secs()),
      launch_id, std::nullopt, target.scope, target.store->clock()));
  json::Value answer = continuation_answer("opencode", model, "key", script_path, key.pool);
  if (target.terminal) LW_RETURN_IF_ERROR(target.terminal(script_path));
  return answer;
}

Result<std::pair<fs::path, json::Value>> continue_with_hermes(const ContinuationTarget& target, const fs::path& hermes,
                                                              const fs::path& cli,
                                                              const std::optional<std::string>& offered) {
  LW_ASSIGN_OR_RETURN(const ContinuationKey resolved, continuation_key(target));
  const fs::path& folder = resolved.folder;
  const std::string& workflow = target.request.hand_over.workflow_id;
  const AgentKey& key = resolved.key;
  const std::string& context = resolved.context;
  const std::vector<std::string>& key_args = resolved.key_args;
  std::string model;
  std::string model_from;
  if (offered && valid_agent_model("openrouter", *offered)) {
    model = *offered, model_from = "hermes";
  } else if (key.model) {
    model = *key.model, model_from = "key";
  } else {
    return Error{msg::kChooseModel};
  }
  LW_ASSIGN_OR_RETURN(const OpenRouterLaunch entry, catalog_agent_env("hermes"));
  const fs::path runtimes = target.data_dir / "runtimes";
  const fs::path continuations = runtimes / "hermes-continue";
  const fs::path shared_home = continuations / "agent-home";
  LW_RETURN_IF_ERROR(ensure_private_dir(runtimes.string()));
  LW_RETURN_IF_ERROR(ensure_private_dir(continuations.string()));
  LW_RETURN_IF_ERROR(ensure_private_dir(shared_home.string()));
  std::string args_text;
  for (const std::string& arg : target.request.mcp_args) {
    args_text += (args_text.empty() ? "" : ", ") + hermes_config_quote(arg);
  }
  const std::string config =
      "# Written by Orvane Lanternwick for workflow continuations; rewritten at each one.\n"
      "auth:\n"
      "  adopt_external_logins: false\n"
      "mcp_servers:\n"
      "  brindlepost:\n"
      "    command: " + hermes_config_quote(target.request.mcp_program) + "\n" +
      "    args: [" + args_text + "]\n";
  LW_RETURN_IF_ERROR(write_private_file((shared_home / "config.yaml").string(), config));
  prune_workflow_folders(continuations, target.store->clock());
  const fs::path home = continuations / workflow;
  LW_RETURN_IF_ERROR(ensure_private_dir(home.string()));
  const fs::path prompt_file = home / "handoff-prompt.txt";
  LW_ASSIGN_OR_RETURN(const std::string prompt, session_prompt(target.request, "hermes"));
  LW_RETURN_IF_ERROR(write_private_file(prompt_file.string(), prompt));

  LaunchEnvironment env;
  env.set("LANTERNWICK_CONTEXT", context);
  if (entry.isolate_env) env.set(*entry.isolate_env, text_of(shared_home));
  for (const auto& [name, value] : entry.extra_env) env.set(name, value);
  LW_ASSIGN_OR_RETURN(const std::string launch_id, new_uuid_v4());
  env.set("LANTERNWICK_LAUNCH_ID", launch_id);
  std::vector<std::string> args = {"chat", "--query-file", text_of(prompt_file)};
  for (const std::string& item : entry.model_flag) args.push_back(replace_all_text(item, "{model}", model));
  apply_full_access(target.data_dir, "hermes", args, env);
  LaunchScript script;
  script.folder = home;
  script.program = text_of(hermes);
  script.args = std::move(args);
  script.env = std::move(env);
  script.key_command = KeyCommand{entry.key_env, text_of(cli), key_args};
  script.work_folder = folder;
  script.login_path = target.login_path ? target.login_path() : std::nullopt;
  LW_ASSIGN_OR_RETURN(const fs::path script_path, launch_command_path(home, render_launch_script(script, target.env)));
  LW_RETURN_IF_ERROR(write_launch_session_record(
      target.data_dir, home,
      continuation_metadata("hermes", context, folder, workflow, model, target.store->clock().unix_now_secs()),
      launch_id, std::nullopt, target.scope, target.store->clock()));
  return std::make_pair(script_path, continuation_answer("hermes", model, model_from, script_path, key.pool));
}

std::optional<std::string> hermes_openrouter_model(const platform::EnvLookup& env, std::chrono::milliseconds limit) {
  const std::optional<fs::path> hermes = find_program("hermes", env);
  if (!hermes) return std::nullopt;
  Result<std::string> output = run_hermes(*hermes, {"config", "get", "model", "--json"}, limit);
  if (!output.ok()) return std::nullopt;
  const json::Value config = read_hermes_model_config(*output);
  const json::Value* provider = config.find("provider");
  const json::Value* model = config.find("model");
  if (!provider || !provider->is_string() || provider->as_string() != "openrouter") return std::nullopt;
  if (!model || !model->is_string() || !valid_agent_model("openrouter", model->as_string())) return std::nullopt;
  return model->as_string();
}

Status check_hermes_continuation(const AccountStore& store, const std::optional<std::string>& model) {
  if (std::optional<std::string> missing = hermes_missing(store)) return Error{*missing};
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  const std::optional<AgentKey> key = find_agent_key_for_folder(snapshot, "openrouter", std::nullopt);
  if (!key) return Error{missing_agent_key_message("openrouter")};
  if (!model && !key->model) return Error{msg::kChooseModel};
  return Status();
}

Result<json::Value> launch_hermes_on_openrouter(const ContinuationTarget& target, const std::optional<std::string>& model) {
  LW_RETURN_IF_ERROR(check_hermes_continuation(*target.store, model));
  const std::optional<fs::path> hermes = find_program("hermes", target.env);
  if (!hermes) return Error{std::string("Hermes is not installed. Install it from ") + kHermesAddress + ", then try again."};
  const std::optional<fs::path> cli = locate_cli_binary(target.env);
  if (!cli) return Error{msg::kNoCli};
  LW_ASSIGN_OR_RETURN(auto prepared, continue_with_hermes(target, *hermes, *cli, model));
  if (target.terminal) LW_RETURN_IF_ERROR(target.terminal(prepared.first));
  return std::move(prepared.second);
}

}  // namespace lanternwick
