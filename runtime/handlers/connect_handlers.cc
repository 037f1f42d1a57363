#include "runtime/handlers/connect_handlers.h"

#include "core/agents/agent_connect.h"
#include "core/logins/sign_in_folders.h"
#include "core/programs/program_lookup.h"
#include "core/rules/record_validators.h"
#include "proxy/proxy_record.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {

std::optional<std::string> agents_proxy_address(const std::optional<std::string>& bound,
                                                const std::filesystem::path& data_dir) {
  if (bound) return bound;
  if (std::optional<ProxyRecord> record = read_proxy_record(data_dir)) {
    return "127.0.0.1:" + std::to_string(record->port);
  }
  return std::nullopt;
}

Result<json::Value> agent_connect_answer(const RuntimeState* runtime, const std::filesystem::path& data_dir,
                                         const std::string& agent, const std::string& pool) {
  if (!is_group_id(pool)) return Error{login_message::kPool};
  AgentConnectRequest request;
  request.agent = agent;
  request.pool = pool;
  request.proxy_address = agents_proxy_address(runtime ? runtime->proxy_address() : std::nullopt, data_dir);
  const std::optional<std::filesystem::path> cli = locate_cli_binary();
  request.cli = cli ? cli->string() : "lanternwick";
  LW_ASSIGN_OR_RETURN(json::Value help, run_agent_connect(request));
  return sort_all_objects(std::move(help));
}

}  // namespace lanternwick
