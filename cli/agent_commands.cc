// The agents' commands: agents list, connect, launch, status, enable, disable, default,
// permissions, key, anthropic set, key and model, openrouter set and model, zai set; and mcp, a
// launched agent's MCP server.
#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "cli/command_table.h"
#include "cli/group_switch.h"
#include "cli/mcp_server.h"
#include "cli/operation_calls.h"
#include "cli/text_answers.h"
#include "cli/text_members.h"
#include "cli/usage_answers.h"
#include "core/agents/agent_connect.h"
#include "core/agents/catalog_launch.h"
#include "core/external/mcp_proof.h"
#include "core/log/event_log.h"
#include "core/rules/organizations.h"
#include "platform/process_facts.h"
#include "platform/process_table.h"
#include "runtime/sessions/catalog_launch.h"
#include "runtime/sessions/launch_admission.h"

namespace lanternwick {
namespace {

const TextForm kAgentsForm{
    .fields = {{"as of", "as_of"}},
    .lists = {{.items = "agents",
               .columns = {{"ID", "id"}, {"NAME", "name"}, {"KIND", "kind"}, {"LEVEL", "level"}, {"COMMAND", "binary"},
                           {"MAKER", "maker"}},
               .empty = "No agents."}}};

// The chosen permissions, then each agent and how its starts stand on permissions.
const TextForm kAgentsStatusForm{
    .fields = {{"default", "default"}, {"dispatch agent", "dispatch_agent"}, {"permissions", "permissions"}},
    .lists = {{.items = "agents",
               .columns = {{"ID", "id"}, {"NAME", "name"}, {"INSTALLED", "installed"}, {"ENABLED", "enabled"},
                           {"DEFAULT", "default"}, {"PERMISSIONS", "permissions"}, {"COMMAND", "command"}},
               .empty = "No agents."}}};

// What the chosen permissions do from now on; `tool` runs the status that shows agents that ask
// all the same.
TextForm permissions_form(const std::string& tool) {
  return {.sentence = [tool](const json::Value& answer) {
    const json::Value* mode = value_at(answer, "permissions");
    return mode != nullptr && mode->is_string() && mode->as_string() == "ask"
               ? std::string("Agents started from now on ask before they act.")
               : "Agents started from now on skip their permission prompts; " + tool +
                     " agents status shows any that ask all the same.";
  }};
}

// "Auto" when the settings name no default agent.
std::string default_agent_text(const json::Value& answer) {
  const json::Value* agent = value_at(answer, "default");
  return agent != nullptr && agent->is_string() ? agent->as_string() : std::string("Auto");
}

const TextForm kEnableForm{.sentence = [](const json::Value& answer) {
  const std::string agent = member_text_at(answer, "agent");
  const json::Value* enabled = value_at(answer, "enabled");
  if (enabled != nullptr && enabled->is_bool() && enabled->as_bool()) return agent + " can take over work.";
  return agent + " no longer takes over work. The default agent is " + default_agent_text(answer) + ".";
}};

const TextForm kDefaultForm{.sentence = [](const json::Value& answer) {
  const json::Value* agent = value_at(answer, "default");
  return agent != nullptr && agent->is_string() ? agent->as_string() + " is the default agent."
                                                : std::string("The default agent is Auto.");
}};

// Why a saved key is not printed here, with the way a launch script takes it from `tool`.
std::string key_not_on_terminal(const std::string& tool) {
  return "The key is written only to a pipe or a file, never to a terminal. Use it in a launch script, for example "
         "KEY=\"$(" + tool + " agents key ...)\".";
}
constexpr char kKeyNeedsSlot[] = "Name the key: --machine, or --pool with a group id.";

// Agent keys. The agents' key and a saved API key are printed bare, for "$(...)" in a launch
// script; a saved key goes only to a pipe or a file. A key to save is read from standard input
// only, never from the arguments.
int print_agents_key(const std::filesystem::path& dir, const Output& out) {
  Result<json::Value> answer = owner_or_here(dir, Operation(op::AgentKey{}));
  if (!answer.ok()) return out.refuse(answer.message());
  if (out.json) return out.value(*answer);
  std::cout << answer->find("key")->as_string() << "\n";
  return 0;
}

// Prints a saved key and a line feed for a launch script to read from a pipe. On a terminal
// nothing is asked and nothing printed: the key would stay on the screen.
int print_key_to_pipe(const std::filesystem::path& dir, Operation request, const Output& out) {
  if (platform::standard_output_is_terminal()) return out.refuse(key_not_on_terminal(tool_words(dir)));
  Result<json::Value> answer = owner_or_here(dir, std::move(request));
  if (!answer.ok()) return out.refuse(answer.message());
  const json::Value* key = answer->find("key");
  if (key == nullptr || !key->is_string()) return out.refuse(kUnreadableOperation);
  std::cout << key->as_string() << "\n";
  return 0;
}

int save_key_from_stdin(const std::filesystem::path& dir, op::AgentKeySet request, const Output& out) {
  request.key = read_stdin();
  request.by = op::Requester::cli;
  return run_operation_command(dir, Operation(std::move(request)), out);
}

bool is_variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// `text` in double quotes with nothing in it expanded, except `substitution` where it stands.
std::string shell_value(std::string_view text, std::string_view substitution) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    if (!substitution.empty() && text.substr(i, substitution.size()) == substitution) {
      out += substitution;
      i += substitution.size();
      continue;
    }
    if (text[i] == '"' || text[i] == '\\' || text[i] == '`' || text[i] == '$') out.push_back('\\');
    out.push_back(text[i++]);
  }
  return out + "\"";
}

constexpr char kSnippetEnd[] = "LANTERNWICK_SNIPPET";

// A configuration snippet as the lines of a here-document that the shell reads and drops, so
// that pasted or run whole they do nothing and copied they are the file's own text, line by line;
// after a comment that names the block and the file it goes in. Empty without a snippet.
std::string snippet_text(const json::Value& answer, const std::string& block) {
  const json::Value* snippet = value_at(answer, block + ".config_snippet");
  if (snippet == nullptr || !snippet->is_string() || snippet->as_string().empty()) return "";
  std::vector<std::string> lines;
  for (std::string_view line : text_lines(snippet->as_string())) lines.push_back(one_line(line));
  const json::Value* path = value_at(answer, block + ".config_path");
  std::string text = "# " + block + ".config_snippet";
  if (path != nullptr && path->is_string()) text += ", to copy into " + one_line(path->as_string());
  if (std::find(lines.begin(), lines.end(), kSnippetEnd) != lines.end()) {
    text += ":\n";
    for (const std::string& line : lines) text += "#   " + line + "\n";
    return text;
  }
  text += std::string(" (the lines between the ") + kSnippetEnd + " marks):\n: <<'" + kSnippetEnd + "'\n";
  for (const std::string& line : lines) text += line + "\n";
  return text + kSnippetEnd + "\n";
}

// The connection help as a shell takes it: the route's variables as export lines, their key
// command left to run in that shell, configuration snippets line by line in a here-document the
// shell drops, and everything else as comment lines, so that the lines can be pasted or run whole
// (eval "$(lanternwick agents connect ...)"). `note`, when given, follows the route's requirement
// as comment lines.
std::string connect_text(const json::Value& answer, const std::string& note = "") {
  constexpr const char* kSnippetBlocks[] = {"anthropic", "mcp"};
  json::Value rest = answer;
  std::erase_if(rest.members(), [](const auto& member) { return member.key == "requires"; });
  if (json::Value* block = find_member(rest, "anthropic"); block != nullptr && block->is_object()) {
    std::erase_if(block->members(), [](const auto& member) { return member.key == "env"; });
  }
  for (const char* name : kSnippetBlocks) {
    json::Value* block = find_member(rest, name);
    const json::Value* snippet = block != nullptr && block->is_object() ? block->find("config_snippet") : nullptr;
    if (snippet != nullptr && snippet->is_string() && !snippet->as_string().empty()) {
      std::erase_if(block->members(), [](const auto& member) { return member.key == "config_snippet"; });
    }
  }
  std::string text;
  std::istringstream lines(render_text(rest, nullptr));
  for (std::string line; std::getline(lines, line);) text += line.empty() ? "#\n" : "# " + line + "\n";
  for (const char* name : kSnippetBlocks) text += snippet_text(answer, name);
  if (const json::Value* requires_text = value_at(answer, "requires"); requires_text && requires_text->is_string()) {
    text += "# requires: " + text_of(*requires_text) + "\n";
  }
  for (std::string_view line : text_lines(note)) text += "# " + std::string(line) + "\n";
  const json::Value* command = value_at(answer, "key_command");
  const std::string substitution = command && command->is_string() ? "$(" + command->as_string() + ")" : "";
  const json::Value* env = value_at(answer, "anthropic.env");
  if (env == nullptr || !env->is_object()) return text;
  for (const auto& [variable, value] : env->members()) {
    if (!is_variable_name(variable) || !value.is_string()) continue;
    text += "export " + variable + "=" + shell_value(value.as_string(), substitution) + "\n";
  }
  return text;
}

// Codex takes the route from its own command line: the variable its bearer comes from, set by
// `key_command` in the person's shell, and the options that make the OpenAI route of `answer`
// its model provider, as a codex function that runs Codex with them and the person's arguments
// after them.
std::string codex_route_lines(const json::Value& answer, const std::string& key_command) {
  const std::string substitution = "$(" + key_command + ")";
  std::string text = std::string("export ") + kCodexKeyVariable + "=" + shell_value(substitution, substitution) + "\n";
  const json::Value* base = value_at(answer, "openai.base_url");
  const std::optional<std::vector<std::string>> words =
      base != nullptr && base->is_string() ? codex_route_command(base->as_string()) : std::nullopt;
  if (!words || !is_variable_name(words->front())) return text;
  std::string line;
  for (const std::string& word : *words) line += " " + shell_quote(word, ShellQuote::when_needed);
  text += "# " + words->front() + " in this shell runs on the route above, with your arguments after its own:\n";
  return text + words->front() + "() { command" + line + " \"$@\"; }\n";
}

// What Codex's lines need to serve, as this computer can meet it. With the group's own route (a
// folder that routes Codex to the group; for the default group, which holds no folders of its
// own, a folder routed to it) they carry that folder's capability. On the agents' key they need
// an API-key account selected in the group, as `answered` (the answer's text) says; a group that
// takes folders serves a ChatGPT sign-in once one of its folders routes Codex to it.
std::string codex_requirement(const std::string& pool, bool own, const std::string& answered) {
  constexpr char kSpends[] = "so any process that holds them spends the group's accounts.";
  if (own && pool == "default") {
    return "A folder routed to the group " + pool + ", which holds no folders of its own, and a Codex account the "
           "group can use: these lines carry the capability of that folder's route, " + kSpends;
  }
  if (own) {
    return "A folder in the group " + pool + " and a Codex account the group can use: these lines carry the "
           "capability of that folder's route, " + kSpends;
  }
  if (pool == "default") return answered;
  return "An API-key account selected in the pool " + pool + "; for a ChatGPT sign-in, add a folder to the group "
         "and connect again: the lines then carry the group's own route.";
}

// A refusal of an operation about the agent `typed`; "Unknown agent." names the catalog's ids
// nearest to the one typed.
std::string agent_refusal(const Invocation& in, std::string message, const std::string& typed) {
  if (message == agent_message::kUnknownAgent) {
    Result<json::Value> catalog = owner_or_here(in.dir, Operation(op::AgentCatalog{}));
    std::vector<std::string> ids;
    if (catalog.ok()) {
      const json::Value* agents = value_at(*catalog, "agents");
      for (const json::Value& agent : items_of(agents)) {
        const json::Value* id = value_at(agent, "id");
        if (id != nullptr && id->is_string()) ids.push_back(id->as_string());
      }
    }
    const std::vector<std::string> near = nearest_words(typed, ids);
    if (!near.empty()) {
      std::string names;
      for (const std::string& id : near) names += (names.empty() ? "" : " or ") + id;
      message += " Did you mean " + names + "?";
    }
  }
  return message;
}

// An answer about one agent. Without --json the answer reads in `form`, or `as_text` answers it
// (and gives the exit code).
int agent_command(const Invocation& in, Operation operation, const std::string& typed, const TextForm* form,
                  const std::function<int(const json::Value&)>& as_text = {}) {
  Result<json::Value> answer = owner_or_here(in.dir, std::move(operation));
  if (answer.ok() && as_text && !in.out.json) return as_text(*answer);
  if (answer.ok()) return in.out.value(*answer, form);
  return in.out.refuse(agent_refusal(in, answer.message(), typed));
}

// An account a group has selected for one provider.
struct SelectedAccount {
  std::string id;
  bool api_key = false;  // else a subscription sign-in
  std::string label;
};

// The accounts of one provider in one group: the one it has selected, the first of its own that
// Claude Code or Codex launches on when none is selected yet (the monitor's first pass selects one
// only a while after the group gets its accounts), and whether it holds any at all.
struct ProviderStanding {
  std::optional<SelectedAccount> selected;
  std::optional<SelectedAccount> first_own;  // enabled; for Claude, a subscription sign-in
  bool any = false;
};

// What the connection lines and the launch read of one group, from one snapshot.
struct GroupStanding {
  bool off = false;     // switched off: it serves no request
  bool tokens = false;  // the pay-per-token group
  ProviderStanding claude, codex;
};

Result<GroupStanding> group_standing(const std::filesystem::path& dir, const std::string& pool) {
  Result<json::Value> snapshot = owner_or_here(dir, Operation(op::Snapshot{}));
  if (!snapshot.ok()) return snapshot.error();
  GroupStanding standing;
  for (const json::Value& group : items_of(value_at(*snapshot, "projects"))) {
    if (member_text_at(group, "pool") != pool) continue;
    const json::Value* off = value_at(group, "off");
    const json::Value* tokens = value_at(group, "tokens");
    standing.off = off != nullptr && off->is_bool() && off->as_bool();
    standing.tokens = tokens != nullptr && tokens->is_bool() && tokens->as_bool();
  }
  const json::Value* routes = value_at(*snapshot, "routes");
  for (auto [provider, selected] : {std::pair{"claude", &standing.claude}, std::pair{"codex", &standing.codex}}) {
    const json::Value* id = routes != nullptr && routes->is_object() ? routes->find(std::string(provider) + ":" + pool)
                                                                     : nullptr;
    if (id == nullptr || !id->is_string()) continue;
    for (const json::Value& account : items_of(value_at(*snapshot, "accounts"))) {
      if (member_text_at(account, "id") != id->as_string()) continue;
      selected->selected = SelectedAccount{id->as_string(), member_text_at(account, "kind") == "api_key"};
    }
  }
  for (const json::Value& account : items_of(value_at(*snapshot, "accounts"))) {
    if (member_text_at(account, "pool") != pool) continue;
    const std::string provider = member_text_at(account, "provider");
    ProviderStanding* of = provider == "claude" ? &standing.claude
                           : provider == "codex" ? &standing.codex
                                                 : nullptr;
    if (of == nullptr) continue;
    of->any = true;
    const json::Value* enabled = value_at(account, "enabled");
    const bool api_key = member_text_at(account, "kind") == "api_key";
    if (of->first_own || enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) continue;
    if (provider == "claude" && api_key) continue;
    of->first_own = SelectedAccount{member_text_at(account, "id"), api_key, member_text_at(account, "label")};
  }
  return standing;
}

// The group other than `pool` that holds the folder the tool runs in, where the person pastes the
// lines it prints: a group holding that folder or one it lies in, switched on; the first in the
// store's order. None when no such group holds it.
std::optional<std::string> group_of_this_folder(const std::filesystem::path& dir, const std::string& pool) {
  const std::optional<std::string> here = platform::process_working_folder(
      static_cast<uint32_t>(platform::current_process_id()));
  if (!here) return std::nullopt;
  Result<json::Value> snapshot = owner_or_here(dir, Operation(op::Snapshot{}));
  if (!snapshot.ok()) return std::nullopt;
  for (const json::Value& group : items_of(value_at(*snapshot, "projects"))) {
    const std::string id = member_text_at(group, "pool");
    const json::Value* off = value_at(group, "off");
    if (id == pool || (off != nullptr && off->is_bool() && off->as_bool())) continue;
    for (const json::Value& folder : items_of(value_at(group, "folders"))) {
      if (folder.is_string() && path_within(*here, folder.as_string())) return id;
    }
  }
  return std::nullopt;
}

// What the lines of `agent` (Codex, or Claude Code in the pay-per-token group) on the agents' key
// do when the selected account reaches its limit: the proxy gives that key no other account, so
// the requests fail until the monitor, once two of them failed, selects another at its next pass;
// a group's own lines fail over at once. The way to those lines, for `pool`: a folder of the group,
// or first the group `own` that already holds this folder, where adding it would leave it in both
// (for the default group, which takes none, a group whose folder routes Codex, with the accounts
// shared and one of them selected there; a group without a selection takes no API key on its own).
std::string agents_key_failover(const std::string& tool, const std::string& pool, const std::string& agent_id,
                                const std::string& agent, const std::optional<std::string>& own) {
  const std::string stays =
      "failover: these lines carry the agents' key, which stays on the account the group " + pool +
      " has selected: when that account reaches its limit, " + agent + "'s requests fail, and Lanternwick selects another "
      "only at its next pass over the accounts (every 30 seconds) after two such failures.\nA group's own lines "
      "move to its next account at once: ";
  if (pool != "default" && own) {
    return stays + "this folder is in the group " + *own + ", which serves it: connect it there with " + tool +
           " agents connect " + agent_id + " --pool " + *own + "\nadding it to the group " + pool +
           " as well leaves it in " + *own + ", and " + pool + " may then serve it in its place: add it anyway with " +
           tool + " project edit " + pool + " --add-folder \"$PWD\", then connect again.";
  }
  if (pool != "default") {
    return stays + "add this folder to the group with " + tool + " project edit " + pool +
           " --add-folder \"$PWD\", then connect again.";
  }
  return stays + "make a group of this folder with " + tool + " project save --name NAME --folder \"$PWD\", share "
         "each Codex account with it with " + tool + " project edit ID --add-account ACCOUNT (ID the id the save "
         "names, ACCOUNT the account's id, as " + tool + " accounts list shows them), select one there with " + tool +
         " accounts select ACCOUNT --pool ID, then connect with " + tool + " agents connect codex --pool ID.";
}

// The connection lines of `answer` for `pool`, printed only when they can serve once pasted.
// A switched-off group serves nothing, and the pay-per-token group no Codex request: the tool
// says what to do instead. Claude Code's lines (in the pay-per-token group once a folder routes
// to it) carry the group's capability through the answer's key command, and Codex's, which the
// tool writes from the answer's OpenAI route, once the running proxy has a capability to give
// for the group (a folder routes Codex to it); when it has none (no folder routes the agent to
// it, as in the default group, which holds no folders), Claude Code's lines would reach the proxy
// with an empty capability. Codex's lines, and Claude Code's in the pay-per-token group, then
// carry the agents' key, which serves the group's selected API-key account but no
// subscription sign-in. Where the lines cannot serve, the tool refuses with the key's own reason
// and, when the group has an account of the agent's provider selected, the step that adds the
// person's folder to the group (in the pay-per-token group, the step that selects a key); for
// the default group, which takes no folders, the launch that starts the agent on its account,
// with the step that selects or signs in one first when it has none.
int print_connect_lines(const Invocation& in, const op::AgentConnect& request, const json::Value& answer) {
  const json::Value* key_command = value_at(answer, "key_command");
  if (key_command == nullptr || !key_command->is_string()) {
    std::cout << connect_text(answer);
    return 0;
  }
  Result<GroupStanding> group = group_standing(in.dir, request.pool);
  if (!group.ok()) return in.out.refuse(group.message());
  const bool codex = request.agent == kCodexAgent;
  if (codex && group->tokens) {
    return in.out.refuse("The pay-per-token group " + request.pool + " holds only Claude API keys, so it serves no "
                         "Codex request: connect Codex to the group of its account instead, such as " +
                         tool_words(in.dir) + " agents connect codex --pool default");
  }
  if (group->off) return in.out.refuse(switched_off_text(in.dir, request.pool, group->tokens, " and connect again"));
  const json::Value* base = value_at(answer, codex ? "openai.base_url" : "anthropic.base_url");
  if (base == nullptr || !base->is_string()) base = value_at(answer, "openai.base_url");
  const bool proxy_known = base != nullptr && base->is_string() &&
                           base->as_string().find(kUnknownProxyAddress) == std::string::npos;
  // Lines holding the address's placeholder would run and reach nothing: the facts and the MCP
  // lines stay, with the step that gives the proxy its address.
  if (!proxy_known) {
    json::Value facts = answer;
    if (json::Value* block = find_member(facts, "anthropic"); block != nullptr && block->is_object()) {
      std::erase_if(block->members(), [](const auto& member) { return member.key == "env"; });
    }
    std::cout << connect_text(facts, "No proxy address is known yet, so no route lines are printed: start the "
                                     "desktop app or " + tool_words(in.dir) + " serve once, then connect again with " +
                                     tool_words(in.dir) + " agents connect " + request.agent + " --pool " +
                                     request.pool);
    return 0;
  }
  // Codex's lines carry the group's capability once the proxy has one for the group.
  bool codex_own = false;
  if (codex || request.agent == kClaudeCodeAgent) {
    Result<json::Value> key = owner_or_here(in.dir, Operation(op::AgentKey{request.pool}));
    codex_own = codex && key.ok();
    const std::optional<SelectedAccount>& selected = codex ? group->codex.selected : group->claude.selected;
    // Lines on the agents' key serve the group's selected API-key account without a folder.
    const bool on_agents_key = codex ? !codex_own : key_command->as_string().ends_with(" agents key");
    if (on_agents_key && group->tokens && !selected) {
      return in.out.refuse("The pay-per-token group " + request.pool + " has no API key selected: select one with " +
                           tool_words(in.dir) + " accounts select ID --pool " + request.pool + " (" +
                           tool_words(in.dir) + " accounts list shows them), then connect again");
    }
    if (!key.ok() && !(on_agents_key && selected && selected->api_key)) {
      const UnroutedAgent& agent = codex ? kUnroutedCodex : kUnroutedClaudeCode;
      if (request.pool == "default") {
        return in.out.refuse(default_group_unrouted(tool_words(in.dir), {agent}, selected.has_value()));
      }
      // An account of a group launches only from the group's folders, and the group has none
      // that routes the agent: the step that makes this folder one serves both the lines and a
      // launch here.
      // A folder another group holds stays in it when it is added here too, and which of the two
      // serves it is then no longer that group's alone: that group comes first.
      const std::string add_folder = tool_words(in.dir) + " project edit " + request.pool + " --add-folder \"$PWD\"";
      std::string text = key.message();
      const std::optional<std::string> own = group_of_this_folder(in.dir, request.pool);
      if (own) {
        text += "\nthis folder is in the group " + *own + ", which serves it: connect it there with " +
                tool_words(in.dir) + " agents connect " + request.agent + " --pool " + *own +
                "\nadding it to the group " + request.pool + " as well leaves it in " + *own + ", and " + request.pool +
                " may then serve it in its place";
      }
      const std::string add = own ? "add it anyway" : "add this folder to the group";
      if (selected) {
        text += "\n" + add + ", then connect again: " + add_folder;
      } else if (!(codex ? group->codex : group->claude).any) {
        // Nothing to select: the group holds no account of the agent's provider yet.
        text += "\nsign one in with " + tool_words(in.dir) + " login begin --provider " + (codex ? "codex" : "claude") +
                " --pool " + request.pool + ", " + add + " with " + add_folder + ", then connect again";
      } else {
        text += "\nselect one of the group's accounts with " + tool_words(in.dir) + " accounts select ID --pool " +
                request.pool + " (" + tool_words(in.dir) + " accounts list shows them), " + add + " with " +
                add_folder + ", then connect again";
      }
      return in.out.refuse(text);
    }
  }
  // Codex's lines, and Claude Code's in the pay-per-token group, take the agents' key until a
  // folder routes the agent to the group.
  const bool agents_key =
      codex ? !codex_own : request.agent == kClaudeCodeAgent && key_command->as_string().ends_with(" agents key");
  std::string note;
  if (agents_key) {
    const std::optional<std::string> own =
        request.pool != "default" ? group_of_this_folder(in.dir, request.pool) : std::nullopt;
    note = agents_key_failover(tool_words(in.dir), request.pool, request.agent, codex ? "Codex" : "Claude Code", own);
  }
  if (!codex) {
    std::cout << connect_text(answer, note);
    return 0;
  }
  // The answer's key command prints the agents' key; the group's own route takes its capability.
  json::Value lines = answer;
  const std::string key = key_command->as_string() + (codex_own ? " --pool " + request.pool + " --to-pipe" : "");
  const json::Value* requires_text = value_at(answer, "requires");
  const std::string answered = requires_text && requires_text->is_string() ? requires_text->as_string() : "";
  put_member(lines, "key_command", json::Value::string(key));
  put_member(lines, "requires", json::Value::string(codex_requirement(request.pool, codex_own, answered)));
  std::cout << connect_text(lines, note) << codex_route_lines(lines, key);
  return 0;
}

// The sign-in step for a group that holds no account of `provider`, after the launch's refusal.
std::string no_account_line(const std::string& tool, const std::string& pool, const std::string& provider) {
  const std::string name = provider == "claude" ? "Claude" : "Codex";
  return "The group " + pool + " has no " + name + " account: sign one in with " + tool + " login begin --provider " +
         provider + " --pool " + pool + ", then launch again.";
}

// Starts an agent in a folder on a group's account. Claude Code runs on a subscription sign-in
// too: on the group's selected one it starts as that account's own launch, through the group's
// route. Codex runs on the group's Codex account, whatever its kind, the same way; the catalog's
// launch through the proxy serves only from the group's Claude API key. Until the monitor's first
// pass selects one of a group's accounts, the tool selects the first of its own that can serve,
// and says so, before it starts it. A refusal is followed by the line that answers it: the switch
// of a switched-off group, or the sign-in of a group with no account of the agent's provider.
int launch_agent(const Invocation& in, op::LaunchAgent request) {
  const std::string pool = request.pool, typed = request.agent;
  const bool codex = request.agent == kCodexAgent;
  std::optional<GroupStanding> group;
  std::optional<op::Launch> own_launch;
  if ((codex || request.agent == kClaudeCodeAgent) && request.via == op::AgentVia::proxy && !request.model) {
    Result<GroupStanding> standing = group_standing(in.dir, pool);
    if (!standing.ok()) return in.out.refuse(standing.message());
    group = std::move(*standing);
    const ProviderStanding& accounts = codex ? group->codex : group->claude;
    const std::optional<SelectedAccount>& account = accounts.selected ? accounts.selected : accounts.first_own;
    if (account && (codex || !account->api_key)) {
      if (!accounts.selected) {
        op::Select select{.provider = codex ? Provider::codex : Provider::claude, .pool = pool, .id = account->id};
        Result<json::Value> selected = owner_or_here(in.dir, Operation(std::move(select)));
        if (!selected.ok()) return in.out.refuse(selected.message());
        if (!in.out.json) {
          std::cout << "Selected " << account->label << " for " << (codex ? "codex" : "claude") << " in " << pool
                    << ", the group's first account that can serve it.\n";
        }
      }
      own_launch = op::Launch{.id = account->id, .mode = "managed", .working_directory = request.working_directory};
    }
  }
  Result<json::Value> answer =
      owner_or_here(in.dir, own_launch ? Operation(std::move(*own_launch)) : Operation(std::move(request)));
  if (answer.ok()) return in.out.value(*answer);
  std::string message = agent_refusal(in, answer.message(), typed);
  if (message == admission_message::kGroupOff) {
    if (!group) {
      if (Result<GroupStanding> standing = group_standing(in.dir, pool); standing.ok()) group = std::move(*standing);
    }
    if (group && group->off) message += "\n" + tool_words(in.dir) + " project switch " + pool + " on";
  } else if (group && !(codex ? group->codex : group->claude).any &&
             (message == catalog_launch_message::kSelectApiKey ||
              (codex && message == catalog_launch_message::kSubscription))) {
    // The catalog's launch reads the group's Claude account, which says nothing of Codex's.
    message += "\n" + no_account_line(tool_words(in.dir), pool, codex ? "codex" : "claude");
  }
  return in.out.refuse(message);
}

struct AgentArgs {
  op::AgentConnect connect;
  op::AgentPermissions permissions;
  std::string enable_agent, disable_agent, default_agent;
  bool default_clear = false;
  op::AnthropicKeySet anthropic_set;
  op::AnthropicKeyValue anthropic_value;
  bool key_stdin = false, to_pipe = false;
  std::string key_service, key_pool;
  bool key_machine = false, key_to_pipe = false;
  std::string openrouter_pool, openrouter_model;
  CLI::Option *openrouter_pool_opt = nullptr, *openrouter_model_opt = nullptr;
  op::LaunchAgent launch;
  std::string launch_anthropic;
  bool launch_openrouter = false;
  CLI::Option* launch_model_opt = nullptr;
  std::string launch_model;
  op::AnthropicKeyModel anthropic_model;
  op::AgentKeyModel openrouter_model_change;
  CLI::Option* openrouter_model_pool_opt = nullptr;
  std::string openrouter_model_pool;
  std::string zai_pool, zai_model;
  CLI::Option *zai_pool_opt = nullptr, *zai_model_opt = nullptr;
  bool mcp_read_only = false;
};

void add_agents(CLI::App& app, CommandTable& table, const std::shared_ptr<AgentArgs>& a) {
  auto* agents_cmd = app.add_subcommand("agents", "The agent tools Lanternwick knows");
  auto* list_cmd = agents_cmd->add_subcommand("list", "The agent catalog: every agent tool and how it connects");
  table.add(list_cmd, [](const Invocation& in) {
    return run_operation_command(in.dir, Operation(op::AgentCatalog{}), in.out, &kAgentsForm);
  });
  auto* connect_cmd =
      agents_cmd->add_subcommand("connect", "What to paste or run to connect an agent to Lanternwick and a group");
  connect_cmd->add_option("agent", a->connect.agent, "The agent's catalog id (lanternwick agents list)")->required();
  connect_cmd->add_option("--pool", a->connect.pool, "The group whose proxy route the agent uses")->required();
  table.add(connect_cmd, [a](const Invocation& in) {
    return agent_command(in, Operation(a->connect), a->connect.agent, nullptr,
                         [&](const json::Value& answer) { return print_connect_lines(in, a->connect, answer); });
  });
  auto* launch_cmd = agents_cmd->add_subcommand("launch", "Start an agent in a folder on a group's account, in a terminal");
  launch_cmd->add_option("agent", a->launch.agent, "The agent's catalog id (lanternwick agents list)")->required();
  launch_cmd->add_option("--pool", a->launch.pool, "The group whose account the agent runs on (default: default)");
  launch_cmd->add_option("--dir", a->launch.working_directory, "The folder the agent works in")->required();
  auto* launch_openrouter_opt =
      launch_cmd->add_flag("--openrouter", a->launch_openrouter, "Run on the saved OpenRouter key instead");
  launch_cmd->add_option("--anthropic", a->launch_anthropic, "Run on the Anthropic API key saved under this name")
      ->excludes(launch_openrouter_opt);
  a->launch_model_opt = launch_cmd->add_option("--model", a->launch_model, "The model to run");
  table.add(launch_cmd, [a](const Invocation& in) {
    op::LaunchAgent request = a->launch;
    if (request.pool.empty()) request.pool = "default";
    if (a->launch_openrouter) request.via = op::AgentVia::openrouter;
    if (!a->launch_anthropic.empty()) {
      request.via = op::AgentVia::anthropic;
      request.key = a->launch_anthropic;
    }
    if (a->launch_model_opt->count() > 0) request.model = a->launch_model;
    return launch_agent(in, std::move(request));
  });
  auto* status_cmd = agents_cmd->add_subcommand(
      "status", "Each agent: installed, enabled, the default, whether it asks before it acts, and its command");
  table.add(status_cmd, [](const Invocation& in) {
    return run_operation_command(in.dir, Operation(op::AgentsOverview{}), in.out, &kAgentsStatusForm);
  });
  auto* enable_cmd = agents_cmd->add_subcommand(
      "enable", "Let an agent take over a workflow whose account ran out (fallback chains, lanternwick continue)");
  enable_cmd->add_option("agent", a->enable_agent, "The agent's catalog id (lanternwick agents list)")->required();
  table.add(enable_cmd, [a](const Invocation& in) {
    return run_operation_command(in.dir, Operation(op::AgentEnable{a->enable_agent, true}), in.out, &kEnableForm);
  });
  auto* disable_cmd = agents_cmd->add_subcommand(
      "disable", "Keep work away from an agent; when it is the default agent, the default becomes Auto");
  disable_cmd->add_option("agent", a->disable_agent, "The agent's catalog id (lanternwick agents list)")->required();
  table.add(disable_cmd, [a](const Invocation& in) {
    return run_operation_command(in.dir, Operation(op::AgentEnable{a->disable_agent, false}), in.out, &kEnableForm);
  });
  auto* default_cmd = agents_cmd->add_subcommand(
      "default", "The agent that takes over a workflow when none is named, or --clear for Auto");
  auto* default_agent_opt =
      default_cmd->add_option("agent", a->default_agent, "The agent's catalog id (lanternwick agents list)");
  default_cmd->add_flag("--clear", a->default_clear, "No default agent: Auto")->excludes(default_agent_opt);
  table.add(default_cmd, [a, default_agent_opt](const Invocation& in) {
    if (!a->default_clear && default_agent_opt->count() == 0) return usage_error(in, "Give the agent's id, or --clear.");
    op::AgentDefault request;
    if (!a->default_clear) request.agent = a->default_agent;
    return run_operation_command(in.dir, Operation(std::move(request)), in.out, &kDefaultForm);
  });
  auto* permissions_cmd = agents_cmd->add_subcommand(
      "permissions", "Whether agents started here skip their permission prompts (bypass) or ask first (ask)");
  permissions_cmd->add_option("mode", a->permissions.mode, "bypass or ask")
      ->required()
      ->check(CLI::IsMember({"bypass", "ask"}));
  table.add(permissions_cmd, [a](const Invocation& in) {
    const TextForm form = permissions_form(tool_words(in.dir));
    return run_operation_command(in.dir, Operation(a->permissions), in.out, &form);
  });
  auto* anthropic_cmd = agents_cmd->add_subcommand("anthropic", "Anthropic API keys saved under names of your own");
  auto* anthropic_set_cmd =
      anthropic_cmd->add_subcommand("set", "Save an Anthropic API key, read from standard input, under a name");
  anthropic_set_cmd->add_option("name", a->anthropic_set.name, "The key's name, such as team-a")->required();
  anthropic_set_cmd->add_flag("--key-stdin", a->key_stdin, "Read the key from standard input")->required();
  anthropic_set_cmd->add_option("--model", a->anthropic_set.model, "The Anthropic model to use with this key");
  table.add(anthropic_set_cmd, [a](const Invocation& in) {
    op::AnthropicKeySet request = a->anthropic_set;
    request.key = read_stdin();
    return run_operation_command(in.dir, Operation(std::move(request)), in.out);
  });
  auto* anthropic_key_cmd =
      anthropic_cmd->add_subcommand("key", "Print a saved key and a line feed into a pipe, never onto a terminal");
  anthropic_key_cmd->add_option("name", a->anthropic_value.name, "The key's name")->required();
  anthropic_key_cmd->add_flag("--to-pipe", a->to_pipe, "Print the key into a pipe")->required();
  auto* anthropic_model_cmd = anthropic_cmd->add_subcommand("model", "Choose the model a saved Anthropic key runs");
  anthropic_model_cmd->add_option("name", a->anthropic_model.name, "The key's name")->required();
  anthropic_model_cmd->add_option("model", a->anthropic_model.model, "The Anthropic model")->required();
  table.add(anthropic_model_cmd,
            [a](const Invocation& in) { return run_operation_command(in.dir, Operation(a->anthropic_model), in.out); });
  table.add(anthropic_key_cmd,
            [a](const Invocation& in) { return print_key_to_pipe(in.dir, Operation(a->anthropic_value), in.out); });
  anthropic_cmd->require_subcommand(1);
  auto* key_cmd = agents_cmd->add_subcommand(
      "key", "The agents' key of the local proxy, with --pool a group's own key, or with --service a saved API key");
  auto* key_service_opt = key_cmd->add_option("--service", a->key_service, "openrouter or zai: that saved key");
  auto* key_machine_opt = key_cmd->add_flag("--machine", a->key_machine, "The key of folders without a group key");
  auto* key_pool_opt = key_cmd->add_option(
      "--pool", a->key_pool,
      "The key of this group: its saved key with --service, else its own route's capability (Claude Code, Codex)");
  auto* key_pipe_opt = key_cmd->add_flag("--to-pipe", a->key_to_pipe, "Write the key to a pipe or a file");
  key_machine_opt->excludes(key_pool_opt)->needs(key_service_opt);
  key_pool_opt->needs(key_pipe_opt);
  key_service_opt->needs(key_pipe_opt);
  table.add(key_cmd, [a](const Invocation& in) {
    if (a->key_service.empty() && !a->key_pool.empty()) {
      return print_key_to_pipe(in.dir, Operation(op::AgentKey{a->key_pool}), in.out);
    }
    if (a->key_service.empty() && a->key_to_pipe) return usage_error(in, "--to-pipe goes with --service or --pool.");
    if (a->key_service.empty()) return print_agents_key(in.dir, in.out);
    if (!a->key_machine && a->key_pool.empty()) return in.out.refuse(kKeyNeedsSlot);
    op::AgentKeyValue request;
    request.service = a->key_service;
    request.slot = op::KeySlot{a->key_machine ? std::nullopt : std::optional<std::string>(a->key_pool)};
    return print_key_to_pipe(in.dir, Operation(std::move(request)), in.out);
  });
  auto* openrouter_cmd = agents_cmd->add_subcommand("openrouter", "The OpenRouter keys agents run on");
  auto* openrouter_set_cmd = openrouter_cmd->add_subcommand("set", "Save an OpenRouter key read from standard input");
  openrouter_set_cmd->add_flag("--key-stdin", a->key_stdin, "Read the key from standard input")->required();
  a->openrouter_pool_opt =
      openrouter_set_cmd->add_option("--pool", a->openrouter_pool, "The group of the key (none: every other folder)");
  a->openrouter_model_opt = openrouter_set_cmd->add_option("--model", a->openrouter_model,
                                                           "The key's default model, such as moonshotai/kimi-k2");
  table.add(openrouter_set_cmd, [a](const Invocation& in) {
    op::AgentKeySet request;
    request.service = "openrouter";
    if (a->openrouter_pool_opt->count() > 0) request.pool = a->openrouter_pool;
    if (a->openrouter_model_opt->count() > 0) request.model = a->openrouter_model;
    return save_key_from_stdin(in.dir, std::move(request), in.out);
  });
  auto* openrouter_model_cmd = openrouter_cmd->add_subcommand("model", "Choose the model agents run on the OpenRouter key");
  openrouter_model_cmd->add_option("model", a->openrouter_model_change.model, "The model, such as moonshotai/kimi-k2")
      ->required();
  a->openrouter_model_pool_opt =
      openrouter_model_cmd->add_option("--pool", a->openrouter_model_pool, "The group of the key (none: every other folder)");
  table.add(openrouter_model_cmd, [a](const Invocation& in) {
    op::AgentKeyModel request = a->openrouter_model_change;
    request.service = "openrouter";
    if (a->openrouter_model_pool_opt->count() > 0) request.pool = a->openrouter_model_pool;
    return run_operation_command(in.dir, Operation(std::move(request)), in.out);
  });
  openrouter_cmd->require_subcommand(1);
  auto* zai_cmd = agents_cmd->add_subcommand("zai", "The Z.ai key agents run on");
  auto* zai_set_cmd = zai_cmd->add_subcommand("set", "Save a Z.ai key read from standard input");
  zai_set_cmd->add_flag("--key-stdin", a->key_stdin, "Read the key from standard input")->required();
  a->zai_pool_opt = zai_set_cmd->add_option("--pool", a->zai_pool, "The group of the key (none: every other folder)");
  a->zai_model_opt = zai_set_cmd->add_option("--model", a->zai_model, "The key's default model");
  table.add(zai_set_cmd, [a](const Invocation& in) {
    op::AgentKeySet request;
    request.service = "zai";
    if (a->zai_pool_opt->count() > 0) request.pool = a->zai_pool;
    if (a->zai_model_opt->count() > 0) request.model = a->zai_model;
    return save_key_from_stdin(in.dir, std::move(request), in.out);
  });
  zai_cmd->require_subcommand(1);
  agents_cmd->require_subcommand(1);
}

}  // namespace

void add_agent_commands(CLI::App& app, CommandTable& table) {
  auto a = std::make_shared<AgentArgs>();
  add_agents(app, table, a);
  auto* mcp_cmd = app.add_subcommand("mcp", "The MCP server of a launched agent, on standard input and output");
  mcp_cmd->add_flag("--read-only", a->mcp_read_only, "Offer only tools that change nothing");
  table.add(mcp_cmd, [a](const Invocation& in) {
    const McpTools tools{
        .run = [&](Operation operation) { return owner_or_here(in.dir, std::move(operation)); },
        .answered =
            [&](const std::optional<std::string>& client) {
              if (!write_mcp_proof(in.dir, client, system_clock().unix_now_secs()).ok()) {
                log_event("mcp_proof", {{"outcome", "failed"}});
              }
            },
        .read_only = a->mcp_read_only,
    };
    serve_mcp(std::cin, std::cout, tools);
    return 0;
  });
}

}  // namespace lanternwick
