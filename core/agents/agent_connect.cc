#include "core/agents/agent_connect.h"

#include <utility>

#include "base/utf8.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/catalog_launch.h"
#include "core/files/data_folder.h"

namespace lanternwick {
namespace {

using Members = json::Value::Members;

// A copy of the member `key` of `object`; null when `object` is not an object or lacks it.
json::Value copy_of(const json::Value* object, std::string_view key) {
  const json::Value* value = object != nullptr && object->is_object() ? object->find(key) : nullptr;
  return value != nullptr ? *value : json::Value();
}

bool is_true(const json::Value& value) { return value.is_bool() && value.as_bool(); }

// The texts every block is made of, worked out once per call.
struct Derived {
  std::string anthropic_base;
  std::string openai_base;
  std::string tool;  // the tool as the person's shell runs it
  std::string key_command;
  std::string key_substitution;
  bool own = false;  // the agent takes the group's own route
  std::string route_bearer, route_header;
};

Derived derive(const json::Value& record, const AgentConnectRequest& request) {
  const std::string proxy = request.proxy_address.value_or(kUnknownProxyAddress);
  const json::Value suffix = copy_of(record.find("anthropic"), "suffix");
  Derived d;
  d.anthropic_base = "http://" + proxy + "/claude/" + request.pool + (suffix.is_string() ? suffix.as_string() : "");
  d.openai_base = "http://" + proxy + "/codex/" + request.pool + "/v1";
  d.tool = tool_command_words(request.cli, request.data_dir);
  d.own = request.own_route && request.agent == kClaudeCodeAgent;
  d.key_command = d.tool + " agents key" + (d.own ? " --pool " + request.pool + " --to-pipe" : "");
  d.key_substitution = "$(" + d.key_command + ")";
  d.route_bearer = request.route_bearer;
  d.route_header = request.route_header;
  return d;
}

// The catalog's MCP texts with the tool's MCP server command filled in; null members stay null.
json::Value mcp_block(const json::Value* mcp, const AgentConnectRequest& request) {
  ToolMcpServer command{request.cli, {}};
  if (request.data_dir) command.args = {"--data-dir", *request.data_dir};
  command.args.push_back("mcp");
  auto filled = [&](std::string_view key) {
    const json::Value text = copy_of(mcp, key);
    return text.is_string() ? json::Value::string(fill_mcp_command(text.as_string(), command)) : json::Value();
  };
  return json::Value::object({{"add_command", filled("add_command")},
                              {"config_path", copy_of(mcp, "config_path")},
                              {"config_snippet", filled("config_snippet")},
                              {"supported", copy_of(mcp, "supported")}});
}

// `text` as a double-quoted string that JSON, YAML and TOML all read back as `text`: the three
// formats share the escapes \", \\ and \uXXXX, so one form serves a snippet of any of
// them. Escaped are the quotation mark, the backslash, and every character one of the formats
// refuses or folds inside such a string: the C0 and C1 controls, DEL, the line and paragraph
// separators, U+FFFE and U+FFFF. Bytes that are not UTF-8, which none of them takes, are replaced.
std::string quoted_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::u32string points = decode_utf8(utf8_lossy(text)).value_or(std::u32string());
  std::string out = "\"";
  for (char32_t c : points) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (is_control_char(c) || c == 0x2028 || c == 0x2029 || c == 0xFFFE || c == 0xFFFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
    } else {
      append_utf8(out, c);
    }
  }
  return out + "\"";
}

// The route snippet with its placeholders filled in one pass, so an inserted text is never read
// again: one that stands between quotation marks, as in every JSON, YAML and TOML snippet, is
// replaced with its quotation marks by the text as a string of that format; one that stands bare,
// as in a command line, by the text as it is.
std::string fill_route_snippet(std::string_view text, const Derived& d) {
  const std::pair<std::string_view, const std::string&> fills[] = {
      {"{base}", d.anthropic_base}, {"{key_cmd}", d.key_command}, {"{key}", d.key_substitution}};
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    bool filled = false;
    for (const auto& [name, value] : fills) {
      const std::string_view rest = text.substr(at);
      const bool quoted = rest.size() > name.size() + 1 && rest.front() == '"' && rest.substr(1).starts_with(name) &&
                          rest[name.size() + 1] == '"';
      if (quoted || rest.starts_with(name)) {
        out += quoted ? quoted_string(value) : value;
        at += name.size() + (quoted ? 2 : 0);
        filled = true;
        break;
      }
    }
    if (!filled) out.push_back(text[at++]);
  }
  return out;
}

json::Value anthropic_block(const json::Value* anthropic, const Derived& d) {
  json::Value snippet = copy_of(anthropic, "config_snippet");
  if (snippet.is_string()) snippet = json::Value::string(fill_route_snippet(snippet.as_string(), d));
  json::Value env = json::Value::object();
  const json::Value base_env = copy_of(anthropic, "base_env");
  const json::Value key_env = copy_of(anthropic, "key_env");
  if (d.own && base_env.is_string()) {
    // The variables of the route block a group folder's Claude Code settings carry.
    put_member(env, "ANTHROPIC_AUTH_TOKEN", json::Value::string(d.route_bearer));
    put_member(env, base_env.as_string(), json::Value::string(d.anthropic_base));
    put_member(env, "ANTHROPIC_CUSTOM_HEADERS", json::Value::string(d.route_header + d.key_substitution));
  } else if (base_env.is_string() && key_env.is_string()) {
    put_member(env, base_env.as_string(), json::Value::string(d.anthropic_base));
    put_member(env, key_env.as_string(), json::Value::string(d.key_substitution));
    const json::Value extra = copy_of(anthropic, "extra_env");
    if (extra.is_object()) {
      for (const auto& member : extra.members()) put_member(env, member.key, member.value);
    }
  }
  return json::Value::object({{"base_url", json::Value::string(d.anthropic_base)},
                              {"config_snippet", std::move(snippet)},
                              {"env", std::move(env)},
                              {"requires_flag", copy_of(anthropic, "requires_flag")}});
}

json::Value openai_block(const json::Value* openai, const Derived& d) {
  return json::Value::object({{"base_url", json::Value::string(d.openai_base)},
                              {"chat_completions", copy_of(openai, "chat_completions")},
                              {"responses", copy_of(openai, "responses")}});
}

// What makes the route serve, as this computer can meet it: Claude Code's route of the group's own
// (its folder, whose capability the lines carry); else an API-key account selected in the group,
// which for the Anthropic route only the pay-per-token group holds (a Claude API key serves no
// other group). Each text names the group once, as the window's sentence templates take it.
std::string requirement(const AgentConnectRequest& request, const Derived& d, bool anthropic, bool openai) {
  const std::string& pool = request.pool;
  // The default group holds no folders of its own: its route is that of a folder routed to it.
  if (d.own && pool == "default") {
    return "A folder routed to the group " + pool + ", which holds no folders of its own, and a Claude account the "
           "group can use: these lines carry the capability of that folder's Claude Code route, so any process that "
           "holds them spends the group's accounts.";
  }
  if (d.own) {
    return "A folder in the group " + pool + " and a Claude account the group can use: these lines carry the "
           "capability of that folder's Claude Code route, so any process that holds them spends the group's "
           "accounts.";
  }
  constexpr char kThirdParty[] = "the proxy refuses subscription sign-ins for third-party agents.";
  if (!anthropic || request.pay_per_token) return "An API-key account selected in the pool " + pool + ": " + kThirdParty;
  if (!openai) {
    return "A Claude API key, which serves only the pay-per-token group: connect this agent with that group's id in "
           "place of " + pool + "; " + kThirdParty;
  }
  return "An API-key account selected in the pool " + pool + " for the OpenAI route; the Anthropic route reaches "
         "Claude API keys only through the pay-per-token group: " + kThirdParty;
}

// A TOML basic string of a text that needs no escape in one: printable ASCII without a quotation
// mark or a backslash, as the texts of Codex's options are (a group id, a socket address and
// fixed words).
std::optional<std::string> plain_toml_string(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return std::nullopt;
  }
  return "\"" + std::string(text) + "\"";
}

}  // namespace

std::string default_group_unrouted(std::string_view tool, const std::vector<UnroutedAgent>& agents, bool selected) {
  const bool one = agents.size() == 1;
  std::string names, launches;
  for (size_t i = 0; i < agents.size(); ++i) {
    const std::string separator = i == 0 ? "" : i + 1 == agents.size() ? " or " : ", ";
    names += separator + std::string(agents[i].name);
    launches += (i == 0 ? "" : ", or ") + std::string(tool) + " agents launch " + std::string(agents[i].id) +
                " --pool default --dir \"$PWD\"" + (one ? "" : " for " + std::string(agents[i].name));
  }
  const std::string who = one ? std::string(agents.front().name) : "the agent";
  std::string text = "No folder routes " + names + " to the default group, which holds no folders of its own";
  if (selected) return text + ": start " + who + " on the group's account in your folder with " + launches + ".";
  std::string sign_in = std::string(tool) + " login begin --provider " +
                        std::string(agents.empty() ? "claude" : agents.front().provider) + " --pool default";
  for (size_t i = 1; i < agents.size(); ++i) sign_in += " (or --provider " + std::string(agents[i].provider) + ")";
  const std::string account = one ? (agents.front().provider == "claude" ? "Claude account" : "Codex account")
                                  : "account";
  return text + ", and the group has no " + account + " selected: select one of its accounts with " + std::string(tool) +
         " accounts select ID --pool default (" + std::string(tool) + " accounts list shows them), or sign one in with " +
         sign_in + "; then start " + who + " on it in your folder with " + launches + ".";
}

Result<json::Value> run_agent_connect(const json::Value& catalog, const AgentConnectRequest& request) {
  const std::optional<json::Value> record = find_catalog_agent(catalog, request.agent);
  if (!record) return Error{agent_message::kUnknownAgent};
  const json::Value* agent = &*record;
  const Derived d = derive(*record, request);
  const json::Value* anthropic = record->find("anthropic");
  const json::Value* openai = record->find("openai");

  // Any "proxy_ok" but the boolean true builds neither route block, whatever the routes say.
  json::Value anthropic_route, openai_route;
  if (is_true(copy_of(agent, "proxy_ok"))) {
    if (is_true(copy_of(anthropic, "supported"))) anthropic_route = anthropic_block(anthropic, d);
    if (is_true(copy_of(openai, "responses")) || is_true(copy_of(openai, "chat_completions"))) {
      openai_route = openai_block(openai, d);
    }
  }
  const bool routed = !anthropic_route.is_null() || !openai_route.is_null();

  const json::Value level = copy_of(agent, "level");
  const bool launchable = level.is_string() && (level.as_string() == "proxy" || level.as_string() == "launch") &&
                          copy_of(agent, "binary").is_string();
  json::Value launch;
  if (launchable) {
    launch = json::Value::string(d.tool + " agents launch " + request.agent + " --pool " + request.pool +
                                 " --dir <project folder>");
  }
  json::Value key_command, requires_text;
  if (routed) {
    key_command = json::Value::string(d.key_command);
    requires_text = json::Value::string(requirement(request, d, !anthropic_route.is_null(), !openai_route.is_null()));
  }
  return json::Value::object({{"agent", copy_of(agent, "id")},
                              {"anthropic", std::move(anthropic_route)},
                              {"key_command", std::move(key_command)},
                              {"launch", std::move(launch)},
                              {"level", level},
                              {"mcp", mcp_block(record->find("mcp"), request)},
                              {"name", copy_of(agent, "name")},
                              {"notes", copy_of(agent, "notes")},
                              {"openai", std::move(openai_route)},
                              {"requires", std::move(requires_text)},
                              {"sources", copy_of(agent, "sources")},
                              {"warning", copy_of(agent, "subscription_warning")}});
}

Result<json::Value> run_agent_connect(const AgentConnectRequest& request) {
  return run_agent_connect(parse_agent_catalog(), request);
}

std::optional<std::vector<std::string>> codex_route_command(std::string_view openai_base) {
  const std::optional<json::Value> record = find_catalog_agent(parse_agent_catalog(), kCodexAgent);
  const json::Value binary = record ? copy_of(&*record, "binary") : json::Value();
  const std::optional<std::string> base = plain_toml_string(openai_base);
  if (!binary.is_string() || !base) return std::nullopt;
  return std::vector<std::string>{
      binary.as_string(), "-c", std::string("model_provider=\"") + kCodexProvider + "\"", "-c",
      std::string("model_providers.") + kCodexProvider + "={ name = \"Orvane Lanternwick\", base_url = " + *base +
          ", env_key = \"" + kCodexKeyVariable + "\", wire_api = \"responses\", requires_openai_auth = false, " +
          "supports_websockets = false }"};
}

}  // namespace lanternwick
