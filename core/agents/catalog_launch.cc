#include "core/agents/catalog_launch.h"

#include "base/text.h"
#include "core/agents/agent_catalog.h"

namespace lanternwick {
namespace {

// The member `key` of `object` when `object` is an object; null otherwise.
const json::Value* member_of(const json::Value* object, std::string_view key) {
  return object != nullptr && object->is_object() ? object->find(key) : nullptr;
}

// The member `key` of `object` when it is a string; none otherwise.
std::optional<std::string> text_of(const json::Value* object, std::string_view key) {
  const json::Value* value = member_of(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

Result<OpenRouterLaunch> catalog_agent_env(const json::Value& catalog, std::string_view agent_id) {
  const std::optional<json::Value> agent = find_catalog_agent(catalog, agent_id);
  if (!agent) return Error{agent_message::kUnknownAgent};
  const json::Value* openrouter = agent->find("openrouter");
  std::optional<std::string> key_env = text_of(openrouter, "key_env");
  std::optional<std::string> binary = text_of(&*agent, "binary");
  if (!binary || !key_env) return Error{agent_message::kNoOpenRouterLaunch};
  OpenRouterLaunch launch;
  launch.id = std::string(agent_id);
  launch.name = text_of(&*agent, "name").value_or(launch.id);
  launch.binary = std::move(*binary);
  launch.key_env = std::move(*key_env);
  launch.model_flag = catalog_string_list(member_of(openrouter, "model_flag"));
  launch.args = catalog_string_list(member_of(openrouter, "args"));
  launch.base_env = text_of(openrouter, "base_env");
  launch.base_url = text_of(openrouter, "base_url");
  launch.model_env = text_of(openrouter, "model_env");
  launch.isolate_env = text_of(openrouter, "isolate_env");
  launch.notes = text_of(openrouter, "notes");
  launch.extra_env = catalog_string_map(member_of(openrouter, "extra_env"));
  return launch;
}

Result<OpenRouterLaunch> catalog_agent_env(std::string_view agent_id) {
  return catalog_agent_env(parse_agent_catalog(), agent_id);
}

Result<ProxyLaunch> catalog_agent_command(const json::Value& catalog, std::string_view agent_id) {
  const std::optional<json::Value> agent = find_catalog_agent(catalog, agent_id);
  if (!agent) return Error{agent_message::kUnknownAgent};
  const std::optional<std::string> level = text_of(&*agent, "level");
  std::optional<std::string> binary = text_of(&*agent, "binary");
  const json::Value* anthropic = agent->find("anthropic");
  std::optional<std::string> base_env = text_of(anthropic, "base_env");
  std::optional<std::string> key_env = text_of(anthropic, "key_env");
  const bool launches_itself = level == "launch";
  const bool accepted =
      binary && (level == "proxy" || (launches_itself && base_env.has_value() && key_env.has_value()));
  if (!accepted) return Error{agent_message::kOwnConfigFile};
  ProxyLaunch launch;
  launch.id = std::string(agent_id);
  launch.name = text_of(&*agent, "name").value_or(launch.id);
  launch.binary = std::move(*binary);
  launch.suffix = text_of(anthropic, "suffix").value_or("");
  if (launches_itself) {
    if (std::optional<std::string> flag = text_of(anthropic, "requires_flag")) launch.extra_args.push_back(*flag);
    launch.base_env = std::move(base_env);
    launch.key_env = std::move(key_env);
  }
  launch.extra_env = catalog_string_map(member_of(anthropic, "extra_env"));
  return launch;
}

Result<ProxyLaunch> catalog_agent_command(std::string_view agent_id) {
  return catalog_agent_command(parse_agent_catalog(), agent_id);
}

std::string fill_cli_template(std::string_view text, std::string_view cli) {
  const std::string named = replace_all_text(text, "{cli}", cli);
  return replace_all_text(named, R"(command: "lanternwick")", std::string(R"(command: ")") + std::string(cli) + "\"");
}

}  // namespace lanternwick
