#include "runtime/handlers/connect_handlers.h"

#include "base/utf8.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/agent_connect.h"
#include "core/agents/catalog_launch.h"
#include "core/files/data_folder.h"
#include "core/logins/sign_in_folders.h"
#include "core/organizations/claude_route.h"
#include "core/organizations/folder_routes.h"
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

Result<json::Value> agent_connect_answer(const RuntimeState* runtime, const AccountStore& store,
                                         const std::filesystem::path& data_dir, const std::string& agent,
                                         const std::string& pool) {
  // The agent is looked up first, so an unknown one is told so whatever group is named.
  if (!find_catalog_agent(agent)) return Error{agent_message::kUnknownAgent};
  if (!is_group_id(pool)) return Error{login_message::kPool};
  LW_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> snapshot, read_store(store));
  if (pool != "default" && find_group(*snapshot, pool) == nullptr) return Error{no_such_group(pool)};
  AgentConnectRequest request;
  request.agent = agent;
  request.pool = pool;
  request.proxy_address = agents_proxy_address(runtime ? runtime->proxy_address() : std::nullopt, data_dir);
  const std::optional<std::filesystem::path> cli = locate_cli_binary();
  // Written into the agent's command lines as text, any bytes that are not replaced.
  request.cli = cli ? utf8_lossy(cli->string()) : "lanternwick";
  if (!is_default_data_dir(data_dir.string())) request.data_dir = data_dir.string();
  const Project* paid = pay_per_token_group(*snapshot);
  request.pay_per_token = paid != nullptr && paid->pool == pool;
  // Claude Code takes the group's own route (its key command says so when the group has no folder
  // for it yet), but in the pay-per-token group, whose Claude API keys the agents' key reaches,
  // only once a folder routes to it; until then it takes the agents' key, which serves API-key
  // accounts, as every other agent does.
  request.own_route =
      agent == kClaudeCodeAgent && (!request.pay_per_token || group_route_folder(*snapshot, pool).has_value());
  request.route_bearer = kShellBearer;
  request.route_header = kCapabilityHeaderPrefix;
  LW_ASSIGN_OR_RETURN(json::Value help, run_agent_connect(request));
  return sort_all_objects(std::move(help));
}

}  // namespace lanternwick
