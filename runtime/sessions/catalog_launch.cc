#include "runtime/sessions/catalog_launch.h"

#include <system_error>

#include "base/clock.h"
#include "base/identifiers.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/agent_keys.h"
#include "core/accounts/anthropic_keys.h"
#include "core/agents/catalog_launch.h"
#include "core/agents/full_access_preset.h"
#include "core/credentials/digest_names.h"
#include "core/files/data_folder.h"
#include "core/files/folder_paths.h"
#include "core/files/private_storage.h"
#include "core/organizations/launch_group_check.h"
#include "core/programs/program_lookup.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"
#include "core/sessions/claude_agent_home.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/launch_script.h"
#include "core/sessions/terminal_opener.h"
#include "platform/files.h"
#include "runtime/sessions/hermes_home.h"
#include "runtime/sessions/launch_admission.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
namespace msg = catalog_launch_message;

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

std::string fill_model(std::string_view text, const std::optional<std::string>& model) {
  return model ? replace_all_text(text, "{model}", *model) : std::string(text);
}

// An Anthropic model id: 1 to 120 bytes, the first a letter or digit, the rest letters, digits,
// '.', '_', ':' or '-'.
bool valid_anthropic_model(std::string_view model) {
  if (model.empty() || model.size() > 120 || !is_ascii_alnum(model.front())) return false;
  for (char c : model) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// The person's PI agent folder: PI_CODING_AGENT_DIR when it names one outside the default data
// folder (whatever data folder this service uses, a folder in there is one of the program's own
// homes), else ".pi/agent" in HOME; none without either.
std::optional<fs::path> pi_source(const platform::EnvLookup& env) {
  Result<fs::path> data_dir = default_data_dir(env);
  const std::optional<fs::path> own = data_dir.ok() ? std::optional<fs::path>(*data_dir) : std::nullopt;
  if (std::optional<fs::path> named = config_folder_from_env("PI_CODING_AGENT_DIR", env, own)) return named;
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / ".pi" / "agent";
}

// Links the person's PI items into the isolated home and writes their settings without secrets.
Status prepare_pi_home(const fs::path& isolated, const platform::EnvLookup& env) {
  const std::optional<fs::path> source = pi_source(env);
  if (!source) return Status();
  link_home_items(isolated, *source, {"AGENTS.md", "skills", "extensions", "prompts", "themes"});
  const json::Value settings = read_filtered_settings(*source / "settings.json", {});
  if (!settings.is_object() || settings.members().empty()) return Status();
  return write_private_file((isolated / "settings.json").string(), launch_file_json(settings));
}

// Writes the script, registers the launch and opens its window. The home takes no reservation (a
// catalog agent's sessions may share it), so the launch marks its start there itself: the script
// gives ".launch-pending" up as it begins, which tells the terminal's watch that the window
// opened, and a terminal that fails before that fails the launch. A marker of this launch goes
// with a terminal that failed.
Status start_catalog_launch(const CatalogLaunch& launch, const fs::path& home, const std::string& script_text,
                            json::Value metadata, const std::string& launch_id) {
  LW_ASSIGN_OR_RETURN(const fs::path script, launch_command_path(home, script_text));
  LW_RETURN_IF_ERROR(write_launch_session_record(launch.data_dir, home, std::move(metadata), launch_id, std::nullopt,
                                                 launch.scope, launch.store->clock()));
  const fs::path marker = home / ".launch-pending";
  const bool marked = open_private_new(marker.string()).ok();
  Status opened = open_terminal(script, launch.env);
  if (!opened.ok() && marked) (void)platform::remove_file(marker.string());
  return opened;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

}  // namespace

Result<fs::path> resolve_working_folder(const fs::path& data_dir, std::string_view working_folder) {
  if (working_folder.empty() || working_folder.front() != '/') return Error{msg::kChooseFolder};
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::path(std::string(working_folder)), ec);
  if (ec) return Error{msg::kChooseFolder};
  const fs::path data = fs::canonical(data_dir, ec);
  if (ec) return Error{msg::kManagedHome};
  if (!fs::is_directory(folder, ec)) return Error{msg::kChooseFolder};
  auto f = folder.begin();
  auto d = data.begin();
  while (f != folder.end() && d != data.end() && *f == *d) ++f, ++d;
  if (d == data.end()) return Error{msg::kChooseFolder};
  return folder;
}

std::string continue_handoff(const fs::path& launch_folder, const std::string& program,
                             const std::vector<std::string>& first_turn, const std::vector<std::string>& resume,
                             const LaunchEnvironment& env, const fs::path& working_folder,
                             const std::optional<std::vector<std::string>>& login_path,
                             const platform::EnvLookup& lookup) {
  static constexpr char kFirstTurnFailed[] =
      "The first turn did not finish, so the handoff may not have been accepted. Nothing was resumed; run "
      "lanternwick continue again or open the workflow by hand.";
  LaunchScript script;
  script.folder = launch_folder;
  script.program = program;
  script.args = resume;
  script.env = env;
  script.work_folder = working_folder;
  script.login_path = login_path;
  const std::string text = render_launch_script(script, lookup);
  const std::string needle = "cd " + shell_quote(text_of(working_folder)) + " || exit 1\nexec ";
  const size_t found = text.find(needle);
  const size_t cut = found == std::string::npos ? text.size() : found + needle.size() - 5;
  std::string command = shell_quote(program);
  for (const std::string& arg : first_turn) command += " " + shell_quote(arg);
  return text.substr(0, cut) + "if ! " + command + "; then\n" + "  printf '%s\\n' " + shell_quote(kFirstTurnFailed) +
         " >&2\n" + "  exit 1\n" + "fi\n" + text.substr(cut);
}

std::vector<std::string> openrouter_key_command(const fs::path& data_dir, const AgentKey& key) {
  std::vector<std::string> args = {"--data-dir", text_of(data_dir), "agents", "key", "--service", "openrouter"};
  if (key.pool) {
    args.push_back("--pool");
    args.push_back(*key.pool);
  } else {
    args.push_back("--machine");
  }
  args.push_back("--to-pipe");
  return args;
}

void apply_full_access(const fs::path& data_dir, std::string_view agent_id, std::vector<std::string>& args,
                       LaunchEnvironment& env) {
  const std::optional<FullAccess> preset = full_access_preset(data_dir.string(), agent_id, {});
  if (!preset) return;
  args.insert(args.end(), preset->args.begin(), preset->args.end());
  for (const auto& [name, value] : preset->env) env.set(name, value);
}

json::Value key_slot_value(const std::optional<std::string>& group) {
  if (!group) return json::Value::string("machine");
  return json::Value::object({{"group", json::Value::string(*group)}});
}

Result<json::Value> launch_agent_on_openrouter(const CatalogLaunch& launch) {
  LW_ASSIGN_OR_RETURN(const OpenRouterLaunch entry, catalog_agent_env(launch.agent));
  const std::optional<fs::path> program = find_program(entry.binary, launch.env);
  if (!program) return Error{entry.name + msg::kNotInstalled};
  const std::optional<fs::path> cli = locate_cli_binary(launch.env);
  if (!cli) return Error{msg::kNoCli};
  LW_ASSIGN_OR_RETURN(const fs::path folder, resolve_working_folder(launch.data_dir, launch.working_folder));
  LW_ASSIGN_OR_RETURN(const std::optional<AgentKey> key,
                      load_agent_key_for_folder(*launch.store, "openrouter", folder.string()));
  if (!key) return Error{missing_agent_key_message("openrouter")};
  const bool takes_model = !entry.model_flag.empty() || entry.model_env.has_value();
  std::optional<std::string> model;
  if (launch.model) {
    if (!valid_agent_model("openrouter", *launch.model)) return Error{msg::kOpenRouterModel};
    model = launch.model;
  } else {
    model = key->model;
  }
  if (takes_model && !model) return Error{msg::kChooseModel};
  if (!takes_model) model.reset();
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(*launch.store));
  OrganizationEntries organization{std::nullopt};
  if (key->pool) {
    for (const Project& group : snapshot.projects) {
      if (group.pool == *key->pool && !group.organizations.empty()) organization = {group.organizations.front()};
    }
  }
  const std::string context = organization_scope_for_folder(snapshot, organization, key->pool, folder.string());
  const fs::path runtimes = launch.data_dir / "runtimes";
  LW_RETURN_IF_ERROR(ensure_private_dir(runtimes.string()));
  const fs::path home = runtimes / ("agent-" + entry.id + "-openrouter");
  LW_RETURN_IF_ERROR(ensure_private_dir(home.string()));

  LaunchEnvironment env;
  env.set("LANTERNWICK_CONTEXT", context);
  if (entry.base_env && entry.base_url) env.set(*entry.base_env, *entry.base_url);
  if (entry.model_env && model) env.set(*entry.model_env, *model);
  for (const auto& [name, value] : entry.extra_env) env.set(name, fill_model(value, model));
  if (entry.isolate_env) {
    const fs::path isolated = home / "agent-home";
    LW_RETURN_IF_ERROR(ensure_private_dir(isolated.string()));
    if (*entry.isolate_env == "PI_CODING_AGENT_DIR") {
      LW_RETURN_IF_ERROR(prepare_pi_home(isolated, launch.env));
    }
    env.set(*entry.isolate_env, text_of(isolated));
  }
  LW_ASSIGN_OR_RETURN(const std::string launch_id, new_uuid_v4());
  env.set("LANTERNWICK_LAUNCH_ID", launch_id);
  std::vector<std::string> args = entry.args;
  if (model) {
    for (const std::string& item : entry.model_flag) args.push_back(fill_model(item, model));
  }
  apply_full_access(launch.data_dir, entry.id, args, env);
  // The key must still be the one whose spend the gate checked before this start.
  if (launch.decided_key) {
    const FolderKey now = key->pool ? FolderKey{FolderKey::Kind::group, *key->pool} : FolderKey{FolderKey::Kind::machine, {}};
    if (now != *launch.decided_key) return Error{kFolderMoved};
  }

  LaunchScript script;
  script.folder = home;
  script.program = text_of(*program);
  script.args = std::move(args);
  script.env = std::move(env);
  script.key_command = KeyCommand{entry.key_env, text_of(*cli), openrouter_key_command(launch.data_dir, *key)};
  script.work_folder = folder;
  script.login_path = launch.login_path ? launch.login_path() : std::nullopt;

  json::Value metadata = json::Value::object({{"account_id", json::Value::string(entry.id)},
                                        {"agent", json::Value::string(entry.id)},
                                        {"context", json::Value::string(context)},
                                        {"continues", json::Value::null()},
                                        {"in_place", json::Value::boolean(false)},
                                        {"label", text_or_null(model)},
                                        {"launched_at", json::Value::signed_integer(launch.store->clock().unix_now_secs())},
                                        {"mode", json::Value::string("isolated")},
                                        {"pool", json::Value::string("openrouter")},
                                        {"provider", json::Value::string(entry.id)},
                                        {"working_directory", json::Value::string(text_of(folder))}});
  json::Value answer = json::Value::object({{"agent", json::Value::string(entry.id)},
                                      {"key_slot", key_slot_value(key->pool)},
                                      {"launched", json::Value::boolean(true)},
                                      {"model", text_or_null(model)},
                                      {"model_choice", json::Value::string(takes_model ? "launch" : "agent")},
                                      {"name", json::Value::string(entry.name)},
                                      {"via", json::Value::string("openrouter")}});
  LW_RETURN_IF_ERROR(
      start_catalog_launch(launch, home, render_launch_script(script, launch.env), std::move(metadata), launch_id));
  return answer;
}

Result<json::Value> launch_agent_through_proxy(const CatalogLaunch& launch, const ProxyBinding& proxy,
                                               const std::string& pool) {
  LW_ASSIGN_OR_RETURN(const ProxyLaunch entry, catalog_agent_command(launch.agent));
  if (launch.model && !valid_anthropic_model(*launch.model)) return Error{msg::kAnthropicModel};
  LW_ASSIGN_OR_RETURN(const fs::path folder, resolve_working_folder(launch.data_dir, launch.working_folder));
  Result<AccountWithCredential> selected = selected_account_with_credential(*launch.store, Provider::claude, pool);
  if (!selected.ok()) return Error{msg::kSelectApiKey};
  const Account& account = selected->account;
  if (account.kind != AccountKind::api_key) return Error{msg::kSubscription};
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(*launch.store));
  LW_RETURN_IF_ERROR(check_launch_group_rules(launch.data_dir, snapshot, account, "managed"));
  if (std::optional<std::string> refusal = isolated_organization_check(snapshot, account, folder.string())) {
    return Error{*refusal};
  }
  const std::optional<fs::path> program = find_program(entry.binary, launch.env);
  if (!program) return Error{entry.name + msg::kNotInstalled};
  const fs::path runtimes = launch.data_dir / "runtimes";
  LW_RETURN_IF_ERROR(ensure_private_dir(runtimes.string()));
  const fs::path home = runtimes / ("agent-" + entry.id + "-" + pool);
  LW_RETURN_IF_ERROR(ensure_private_dir(home.string()));
  const std::string base_url = "http://" + proxy.address + "/claude/" + pool + entry.suffix;
  const std::string context = launch_context_text(snapshot, account, pool, folder.string());

  LaunchEnvironment env = set_launch_env({"LANTERNWICK_SESSION", "managed:claude:" + pool}, {"LANTERNWICK_CONTEXT", context});
  // A catalog agent sends its key as an API key, not as a bearer: it gets the proxy's agents key,
  // which the proxy admits in either header and serves only from API-key accounts.
  const std::string agents_key = agents_digest_name(proxy.token);
  if (entry.base_env && entry.key_env) {
    env.set(*entry.base_env, base_url);
    env.set(*entry.key_env, agents_key);
  }
  for (const auto& [name, value] : entry.extra_env) env.set(name, value);
  std::vector<std::string> args = entry.extra_args;
  std::vector<std::string> unset;
  bool metered = false;
  for (const Project& group : snapshot.projects) {
    if (group.pool == pool) {
      metered = group.tokens;
      break;
    }
  }
  if (entry.id == "hermes" && metered) {
    if (!launch.model) return Error{msg::kHermesNeedsModel};
    LW_ASSIGN_OR_RETURN(const fs::path hermes_home, write_hermes_proxy_home(home, base_url, *launch.model));
    add_hermes_unset_names(unset);
    env.set("HERMES_HOME", text_of(hermes_home));
    env.set("LANTERNWICK_AGENT_KEY", agents_key);
    args.insert(args.end(), {"--provider", "lanternwick", "-m", *launch.model});
  } else if (entry.id == "claude-code" && launch.model) {
    args.insert(args.end(), {"--model", *launch.model});
  } else if (launch.model) {
    return Error{msg::kOnlyClaudeTakesModel};
  }
  apply_full_access(launch.data_dir, entry.id, args, env);
  LW_ASSIGN_OR_RETURN(const std::string launch_id, new_uuid_v4());
  env.set("LANTERNWICK_LAUNCH_ID", launch_id);

  LaunchScript script;
  script.folder = home;
  script.program = text_of(*program);
  script.args = std::move(args);
  script.env = std::move(env);
  script.work_folder = folder;
  script.login_path = launch.login_path ? launch.login_path() : std::nullopt;
  json::Value metadata = json::Value::object({{"account_id", json::Value::string(account.id)},
                                        {"agent", json::Value::string(entry.id)},
                                        {"context", json::Value::string(context)},
                                        {"continues", json::Value::null()},
                                        {"in_place", json::Value::boolean(false)},
                                        {"label", text_or_null(launch.model)},
                                        {"launched_at", json::Value::signed_integer(launch.store->clock().unix_now_secs())},
                                        {"mode", json::Value::string("managed")},
                                        {"pool", json::Value::string(pool)},
                                        {"provider", json::Value::string("claude")},
                                        {"working_directory", json::Value::string(text_of(folder))}});
  json::Value answer = json::Value::object({{"account", json::Value::string(account.label)},
                                      {"agent", json::Value::string(entry.id)},
                                      {"launched", json::Value::boolean(true)},
                                      {"metered", json::Value::boolean(metered)},
                                      {"model", text_or_null(launch.model)},
                                      {"name", json::Value::string(entry.name)},
                                      {"pool", json::Value::string(pool)}});
  LW_RETURN_IF_ERROR(start_catalog_launch(launch, home, insert_unset_names(render_launch_script(script, launch.env), unset),
                                          std::move(metadata), launch_id));
  return answer;
}

Result<json::Value> launch_hermes_on_anthropic(const CatalogLaunch& launch, const std::string& key_name,
                                               const std::optional<std::string>& effort) {
  constexpr std::string_view kLevels[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
  if (launch.agent != "hermes") return Error{msg::kOnlyHermesOnKey};
  if (effort && std::find(std::begin(kLevels), std::end(kLevels), *effort) == std::end(kLevels)) {
    return Error{msg::kReasoningLevel};
  }
  LW_ASSIGN_OR_RETURN(const AnthropicKey key, find_anthropic_key(launch.data_dir.string(), key_name));
  std::string model;
  if (launch.model) {
    if (!valid_anthropic_model(*launch.model)) return Error{msg::kAnthropicModel};
    model = *launch.model;
  } else if (key.model) {
    model = *key.model;
  } else {
    return Error{msg::kChooseAnthropicModel};
  }
  LW_ASSIGN_OR_RETURN(const fs::path folder, resolve_working_folder(launch.data_dir, launch.working_folder));
  const std::optional<fs::path> program = find_program("hermes", launch.env);
  if (!program) return Error{std::string("Hermes Agent") + msg::kNotInstalled};
  const std::optional<fs::path> cli = locate_cli_binary(launch.env);
  if (!cli) return Error{msg::kNoCli};
  const fs::path runtimes = launch.data_dir / "runtimes";
  LW_RETURN_IF_ERROR(ensure_private_dir(runtimes.string()));
  const fs::path home = runtimes / ("agent-hermes-anthropic-" + key_name);
  LW_RETURN_IF_ERROR(ensure_private_dir(home.string()));
  LW_ASSIGN_OR_RETURN(const fs::path hermes_home, write_hermes_key_home(home, model));
  LW_ASSIGN_OR_RETURN(const std::string launch_id, new_uuid_v4());
  LaunchEnvironment env = set_launch_env({"HERMES_HOME", text_of(hermes_home)}, {"LANTERNWICK_LAUNCH_ID", launch_id});
  std::vector<std::string> args = {"--provider", "anthropic", "-m", model};
  if (effort) args.insert(args.end(), {"--reasoning", *effort});
  apply_full_access(launch.data_dir, "hermes", args, env);

  LaunchScript script;
  script.folder = home;
  script.program = text_of(*program);
  script.args = std::move(args);
  script.env = std::move(env);
  script.key_command = KeyCommand{"ANTHROPIC_API_KEY", text_of(*cli),
                                  {"--data-dir", text_of(launch.data_dir), "agents", "anthropic", "key", key_name,
                                   "--to-pipe"}};
  script.work_folder = folder;
  script.login_path = launch.login_path ? launch.login_path() : std::nullopt;
  std::vector<std::string> unset;
  add_hermes_unset_names(unset);
  std::string label = key_name + " \xc2\xb7 " + model;
  if (effort) label += " \xc2\xb7 " + *effort;
  json::Value metadata = json::Value::object({{"account_id", json::Value::string("anthropic:" + key_name)},
                                              {"agent", json::Value::string("hermes")},
                                              {"continues", json::Value::null()},
                                              {"in_place", json::Value::boolean(false)},
                                              {"label", json::Value::string(label)},
                                              {"launched_at", json::Value::signed_integer(launch.store->clock().unix_now_secs())},
                                              {"mode", json::Value::string("isolated")},
                                              {"pool", json::Value::string("anthropic")},
                                              {"provider", json::Value::string("anthropic")},
                                              {"working_directory", json::Value::string(text_of(folder))}});
  json::Value answer = json::Value::object({{"agent", json::Value::string("hermes")},
                                            {"effort", text_or_null(effort)},
                                            {"key", json::Value::string(key_name)},
                                            {"launched", json::Value::boolean(true)},
                                            {"model", json::Value::string(model)},
                                            {"name", json::Value::string("Hermes Agent")},
                                            {"via", json::Value::string("anthropic")}});
  LW_RETURN_IF_ERROR(start_catalog_launch(launch, home, insert_unset_names(render_launch_script(script, launch.env), unset),
                                          std::move(metadata), launch_id));
  return answer;
}

}  // namespace lanternwick
