#include "core/agents/catalog_launch.h"

#include <cctype>

#include "base/json/json_writer.h"
#include "base/text.h"
#include "base/toml_text.h"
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

namespace {

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

// A YAML double-quoted scalar: the quotation mark and the backslash escaped, every control
// character as "\xNN"; other bytes, UTF-8 included, as they are.
std::string yaml_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

// True when YAML reads `text` back, unquoted, as this same text in a block or a flow sequence:
// printable ASCII that starts with a letter, "/", "_" or "~" (not "~" alone), holds no flow
// indicator, no ": ", " #" or trailing ":" and no blank at either end, and is none of the words
// YAML takes for a boolean or null. Anything else is written quoted.
bool yaml_plain_ok(std::string_view text) {
  if (text.empty() || text == "~" || text.back() == ' ' || text.back() == ':') return false;
  const auto first = static_cast<unsigned char>(text.front());
  if (!std::isalpha(first) && first != '/' && first != '_' && first != '~') return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || std::string_view(",[]{}\"'\\").find(ch) != std::string_view::npos) return false;
  }
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
  std::string lower;
  for (char ch : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  for (std::string_view word : {"true", "false", "yes", "no", "on", "off", "y", "n", "null"}) {
    if (lower == word) return false;
  }
  return true;
}

// The text as a YAML plain scalar when that reads back as the same text, else double-quoted.
std::string yaml_plain_text(std::string_view text) {
  return yaml_plain_ok(text) ? std::string(text) : yaml_text(text);
}

std::string json_text(std::string_view text) { return json::write_value(json::Value::string(std::string(text))); }

json::Value json_strings(const std::vector<std::string>& texts) {
  json::Value::Items items;
  for (const std::string& t : texts) items.push_back(json::Value::string(t));
  return json::Value::array(std::move(items));
}

std::vector<std::string> each(const std::vector<std::string>& texts, std::string (*form)(std::string_view)) {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back(form(t));
  return out;
}

std::string shell_word(std::string_view text) { return shell_quote(text, ShellQuote::when_needed); }

std::string args_option_word(std::string_view text) { return "--args " + shell_word(text); }

}  // namespace

std::string fill_mcp_command(std::string_view text, const ToolMcpServer& command) {
  std::vector<std::string> words{command.cli};
  words.insert(words.end(), command.args.begin(), command.args.end());
  const json::Value server = json::Value::object(
      {{"command", json::Value::string(command.cli)}, {"args", json_strings(command.args)}});
  const std::pair<std::string_view, std::string> fills[] = {
      {"{mcp_run}", joined(each(words, shell_word), " ")},
      {"{mcp_cli_shell}", shell_word(command.cli)},
      {"{mcp_args_shell}", joined(each(command.args, shell_word), " ")},
      {"{mcp_args_each_shell}", joined(each(command.args, args_option_word), " ")},
      {"{mcp_cli_json}", json_text(command.cli)},
      {"{mcp_args_json}", json::write_value(json_strings(command.args))},
      {"{mcp_words_json}", "[" + joined(each(words, json_text), ", ") + "]"},
      {"{mcp_cli_toml}", toml_string_literal(command.cli)},
      {"{mcp_args_toml}", "[" + joined(each(command.args, toml_string_literal), ", ") + "]"},
      {"{mcp_cli_yaml}", yaml_text(command.cli)},
      {"{mcp_args_yaml}", "[" + joined(each(command.args, yaml_text), ", ") + "]"},
      {"{mcp_cli_yaml_plain}", yaml_plain_text(command.cli)},
      {"{mcp_args_yaml_plain}", "[" + joined(each(command.args, yaml_plain_text), ", ") + "]"},
      {"{mcp_server_json_shell}", shell_word(json::write_value(server))},
  };
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    bool filled = false;
    if (text[at] == '{') {
      for (const auto& [name, value] : fills) {
        if (text.substr(at).starts_with(name)) {
          out += value;
          at += name.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) out.push_back(text[at++]);
  }
  return out;
}

json::Value catalog_with_bare_mcp_command(json::Value catalog) {
  const ToolMcpServer bare{"lanternwick", {"mcp"}};
  json::Value* agents = catalog.is_object() ? json::find_member(catalog, "agents") : nullptr;
  if (agents == nullptr || !agents->is_array()) return catalog;
  for (json::Value& agent : agents->items()) {
    json::Value* mcp = agent.is_object() ? json::find_member(agent, "mcp") : nullptr;
    if (mcp == nullptr || !mcp->is_object()) continue;
    for (std::string_view key : {"add_command", "config_snippet"}) {
      json::Value* text = json::find_member(*mcp, key);
      if (text != nullptr && text->is_string()) *text = json::Value::string(fill_mcp_command(text->as_string(), bare));
    }
  }
  return catalog;
}

}  // namespace lanternwick
