#include "runtime/handlers/connect_handlers.h"

#include "base/text.h"
#include "core/agents/agent_connect.h"
#include "core/files/data_folder.h"
#include "core/logins/sign_in_folders.h"
#include "core/organizations/claude_route.h"
#include "core/programs/program_lookup.h"
#include "core/rules/group_table.h"
#include "core/rules/record_validators.h"
#include "proxy/proxy_record.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/agent_key_handlers.h"

namespace lanternwick {

std::optional<std::string> agents_proxy_address(const std::optional<std::string>& bound,
                                                const std::filesystem::path& data_dir) {
  if (bound) return bound;
  if (std::optional<ProxyRecord> record = read_proxy_record(data_dir)) {
    return "127.0.0.1:" + std::to_string(record->port);
  }
  return std::nullopt;
}

namespace {

// The one agent its provider allows on a subscription sign-in through the group's own route.
constexpr char kClaudeCode[] = "claude-code";

// The tool as the key commands run it in the person's shell: quoted when its path needs it, and
// with the data folder when that is not the one the tool finds by itself.
std::string key_tool(const std::string& cli, const std::filesystem::path& data_dir) {
  std::string tool = shell_quote(cli, ShellQuote::when_needed);
  if (!is_default_data_dir(data_dir.string())) {
    tool += " --data-dir " + shell_quote(data_dir.string(), ShellQuote::when_needed);
  }
  return tool;
}

}  // namespace

Result<json::Value> agent_connect_answer(const RuntimeState* runtime, const AccountStore& store,
                                         const std::filesystem::path& data_dir, const std::string& agent,
                                         const std::string& pool) {
  if (!is_group_id(pool)) return Error{login_message::kPool};
  LW_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> snapshot, read_store(store));
  if (pool != "default" && find_group(*snapshot, pool) == nullptr) return Error{no_such_group(pool)};
  AgentConnectRequest request;
  request.agent = agent;
  request.pool = pool;
  request.proxy_address = agents_proxy_address(runtime ? runtime->proxy_address() : std::nullopt, data_dir);
  const std::optional<std::filesystem::path> cli = locate_cli_binary();
  request.cli = cli ? cli->string() : "lanternwick";
  request.key_tool = key_tool(request.cli, data_dir);
  const Project* paid = pay_per_token_group(*snapshot);
  request.pay_per_token = paid != nullptr && paid->pool == pool;
  if (agent == kClaudeCode) {
    // The variables a group folder's Claude Code settings carry; the capability itself stays out
    // of the answer and is printed into the shell by the key command.
    const std::string key_command = request.key_tool + " agents key --pool " + pool + " --to-pipe";
    request.own_route = OwnRoute{.auth_token = std::string(kShellBearer),
                                 .headers = std::string(kCapabilityHeaderPrefix) + "$(" + key_command + ")",
                                 .key_command = key_command};
  }
  LW_ASSIGN_OR_RETURN(json::Value help, run_agent_connect(request));
  return sort_all_objects(std::move(help));
}

}  // namespace lanternwick
