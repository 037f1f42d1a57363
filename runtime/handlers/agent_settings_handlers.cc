#include "runtime/handlers/agent_settings_handlers.h"

#include <algorithm>
#include <span>

#include "base/digest.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/agent_models.h"
#include "core/agents/agent_settings.h"
#include "core/agents/agent_settings_changes.h"
#include "core/agents/catalog_launch.h"
#include "core/agents/dispatch_agent.h"
#include "core/agents/full_access_preset.h"
#include "platform/files.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

using Members = json::Value::Members;

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

// A member of a catalog object copied as it stands; null when absent.
json::Value copied(const json::Value& object, std::string_view key) {
  const json::Value* found = object.is_object() ? object.find(key) : nullptr;
  return found ? *found : json::Value();
}

json::Value text_list(const std::vector<std::string>& texts) {
  json::Value::Items items;
  for (const std::string& text : texts) items.push_back(json::Value::string(text));
  return json::Value::array(std::move(items));
}

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

// The agent's command line as the overview shows it: the program alone, unless the agent runs on
// the OpenRouter key and a model is saved for that key.
std::vector<std::string> overview_command_line(const json::Value& agent, const Result<OpenRouterLaunch>& launch,
                                               const std::optional<std::string>& model) {
  if (launch.ok() && model) return openrouter_command_line(*launch, model);
  const json::Value* binary = agent.find("binary");
  if (!binary || !binary->is_string()) return {};
  return {binary->as_string()};
}

json::Value agent_entry(const json::Value& catalog, const json::Value& agent, const std::string& id,
                        const AgentSettings& settings, const std::optional<std::string>& model,
                        const platform::EnvLookup& env) {
  const std::optional<std::filesystem::path> program = agent_config_program(agent, env);
  const bool disabled = std::find(settings.disabled.begin(), settings.disabled.end(), id) != settings.disabled.end();
  const bool switchable = is_handover_agent(id);
  const Result<OpenRouterLaunch> launch = catalog_agent_env(catalog, id);
  const std::vector<std::string> argv = overview_command_line(agent, launch, model);
  const json::Value* mcp = agent.find("mcp");
  return sorted_object({
      {"argv", text_list(argv)},
      {"command", json::Value::string(joined(argv))},
      {"contract_id", json::Value::string(std::string(runner_kind_of(id)))},
      {"default", json::Value::boolean(settings.default_agent == id)},
      {"disabled", json::Value::boolean(disabled)},
      {"enabled", json::Value::boolean(program && !disabled && switchable)},
      {"id", json::Value::string(id)},
      {"install", copied(agent, "install")},
      {"installed", json::Value::boolean(program.has_value())},
      {"maker", copied(agent, "maker")},
      {"mcp", mcp ? copied(*mcp, "supported") : json::Value()},
      {"name", copied(agent, "name")},
      {"openrouter", json::Value::boolean(launch.ok())},
      {"path", program ? json::Value::string(utf8_lossy(program->native())) : json::Value()},
      {"permissions", text_or_null(full_access_standing(settings, id))},
      {"switchable", json::Value::boolean(switchable)},
      {"url", copied(agent, "url")},
  });
}

// Whole seconds since 1970 of the settings file's last change (a link followed); none when there
// is no file.
json::Value settings_updated_at(std::string_view data_dir) {
  platform::OsResult<platform::FileStatus> status = platform::file_status(join_path(data_dir, kAgentSettingsFileName));
  if (!status.ok()) return json::Value();
  int64_t seconds = status->modified_ns / 1'000'000'000;
  if (status->modified_ns % 1'000'000'000 < 0) --seconds;
  return json::Value::signed_integer(seconds);
}

std::string overview_revision(const json::Value& default_agent, bool default_ready, const json::Value& dispatch_agent,
                              const json::Value& agents, const json::Value& permissions) {
  const json::Value hashed = sort_all_objects(json::Value::array(
      {default_agent, json::Value::boolean(default_ready), dispatch_agent, agents, permissions}));
  const Sha256Digest digest = sha256(json::write_value(hashed));
  return hex_lower(std::span<const uint8_t>(digest.data(), 8));
}

}  // namespace

std::optional<std::string> saved_openrouter_model(const AccountStore& store) {
  Result<std::optional<AgentKey>> key = find_agent_key(store, "openrouter", std::nullopt);
  if (!key.ok() || !*key) return std::nullopt;
  return (*key)->model;
}

Result<json::Value> agents_overview_report(std::string_view data_dir, const std::optional<std::string>& model,
                                           const platform::EnvLookup& env) {
  LW_ASSIGN_OR_RETURN(AgentSettings settings, read_agent_settings(data_dir));
  const json::Value catalog = parse_agent_catalog();

  json::Value::Items agents;
  int64_t installed = 0;
  bool default_ready = false;
  if (const json::Value* listed = catalog.find("agents"); listed && listed->is_array()) {
    for (const json::Value& agent : listed->items()) {
      const json::Value* id = agent.is_object() ? agent.find("id") : nullptr;
      if (!id || !id->is_string()) continue;
      json::Value entry = agent_entry(catalog, agent, id->as_string(), settings, model, env);
      if (entry.find("installed")->as_bool()) ++installed;
      if (settings.default_agent == id->as_string() && entry.find("enabled")->as_bool()) default_ready = true;
      agents.push_back(std::move(entry));
    }
  }

  const DispatchChoice dispatch = choose_dispatch_agent(data_dir, env);
  const json::Value dispatch_agent = dispatch.chosen() ? text_or_null(dispatch.agent) : json::Value();
  const json::Value default_agent = text_or_null(settings.default_agent);
  const json::Value permissions = json::Value::string(agents_ask_first(settings) ? "ask" : "bypass");
  json::Value agent_list = json::Value::array(std::move(agents));
  std::string revision = overview_revision(default_agent, default_ready, dispatch_agent, agent_list, permissions);
  return sort_all_objects(json::Value::object({
      {"agents", std::move(agent_list)},
      {"default", default_agent},
      {"default_ready", json::Value::boolean(default_ready)},
      {"dispatch_agent", dispatch_agent},
      {"installed", json::Value::signed_integer(installed)},
      {"permissions", permissions},
      {"recommended_models", copied(catalog, "openrouter_recommended")},
      {"revision", json::Value::string(std::move(revision))},
      {"schema", json::Value::signed_integer(1)},
      {"updated_at", settings_updated_at(data_dir)},
  }));
}

Result<json::Value> agent_enable_answer(std::string_view data_dir, const std::string& agent, bool enabled) {
  LW_ASSIGN_OR_RETURN(AgentSettings settings, set_agent_enabled(data_dir, agent, enabled));
  return sorted_object({{"agent", json::Value::string(agent)},
                        {"default", text_or_null(settings.default_agent)},
                        {"enabled", json::Value::boolean(enabled)}});
}

Result<json::Value> agent_default_answer(std::string_view data_dir, const std::optional<std::string>& agent) {
  LW_ASSIGN_OR_RETURN(AgentSettings settings, set_default_agent(data_dir, agent));
  return sorted_object({{"default", text_or_null(settings.default_agent)}});
}

Result<json::Value> agent_permissions_answer(std::string_view data_dir, const std::string& mode) {
  LW_RETURN_IF_ERROR(set_agent_permissions(data_dir, mode));
  return sorted_object({{"permissions", json::Value::string(mode)}});
}

}  // namespace lanternwick
