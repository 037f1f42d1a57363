#include "runtime/handlers/catalog_launch_handlers.h"

#include "core/accounts/anthropic_keys.h"
#include "core/accounts/account_selection.h"
#include "core/programs/login_path.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/group_handlers.h"
#include "runtime/handlers/launch_handlers.h"
#include "runtime/sessions/catalog_launch.h"
#include "runtime/sessions/launch_history.h"
#include "runtime/sessions/session_list.h"

namespace lanternwick {
namespace {

json::Value value_list(std::vector<json::Value> items) {
  json::Value array = json::Value::array();
  for (json::Value& item : items) array.items().push_back(std::move(item));
  return array;
}

std::vector<json::Value> enrich_launch_records(const Snapshot& snapshot, std::vector<json::Value> records) {
  for (json::Value& record : records) record = sort_all_objects(launch_record_value(snapshot, std::move(record)));
  return records;
}

}  // namespace

Result<json::Value> run_launch_agent(const RuntimeState* runtime, AccountStore& store,
                                     const std::filesystem::path& data_dir, const op::LaunchAgent& request,
                                     LaunchScope* scope, std::optional<FolderKey> decided_key) {
  CatalogLaunch launch{data_dir, &store, request.agent, request.model, request.working_directory, scope,
                       capture_login_path};
  launch.decided_key = std::move(decided_key);
  switch (request.via) {
    case op::AgentVia::openrouter:
      // A paid start: its folder is checked before anything else.
      LW_RETURN_IF_ERROR(check_project_folder(data_dir, request.working_directory));
      return launch_agent_on_openrouter(launch);
    case op::AgentVia::proxy: {
      LW_ASSIGN_OR_RETURN(const ProxyBinding proxy, require_proxy_binding(runtime));
      const std::optional<Account> selected = selected_account(store, Provider::claude, request.pool);
      if (selected && selected->kind == AccountKind::api_key) {
        LW_RETURN_IF_ERROR(check_project_folder(data_dir, request.working_directory));
      }
      return launch_agent_through_proxy(launch, proxy, request.pool);
    }
    case op::AgentVia::anthropic:
      if (!request.key) return Error{kNoAnthropicKey};
      return launch_hermes_on_anthropic(launch, *request.key, request.effort);
  }
  return Error{kNoAnthropicKey};
}

Result<json::Value> launches_answer(const AccountStore& store, const std::filesystem::path& data_dir,
                                    const op::Launches& request) {
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  const Clock& clock = store.clock();
  if (request.launch_id) {
    // A fresh enough session scan first, so that the record follows the session its agent runs now.
    (void)session_list_cached(data_dir, clock.unix_now_secs(), 15, clock);
    LW_ASSIGN_OR_RETURN(json::Value lineage, launch_history(data_dir, *request.launch_id, clock));
    if (json::Value* launch = json::find_member(lineage, "launch")) {
      *launch = launch_record_value(snapshot, std::move(*launch));
    }
    return sort_all_objects(std::move(lineage));
  }
  if (request.launch_ids) {
    LW_ASSIGN_OR_RETURN(const std::vector<std::string> ids, check_launch_ids(*request.launch_ids));
    NamedLaunches named = collect_launch_rows(data_dir, ids, clock);
    json::Value missing = json::Value::array();
    for (const std::string& id : named.missing) missing.items().push_back(json::Value::string(id));
    const uint64_t found = named.launches.size();
    return sorted_object({{"launches", value_list(enrich_launch_records(snapshot, std::move(named.launches)))},
                          {"missing", std::move(missing)},
                          {"next_before", json::Value::null()},
                          {"total", json::Value::unsigned_integer(found)}});
  }
  LaunchPage page = list_recent_launches(data_dir, request.limit, request.before, clock);
  return sorted_object(
      {{"launches", value_list(enrich_launch_records(snapshot, std::move(page.launches)))},
       {"next_before", page.next_before ? json::Value::signed_integer(*page.next_before) : json::Value::null()},
       {"total", json::Value::unsigned_integer(page.total)}});
}

json::Value launch_event_answer(const std::filesystem::path& data_dir, const op::LaunchEvent& request, int64_t now) {
  return apply_launch_event(data_dir, request.launch_id, request.event, request.provider_session_id,
                            request.transcript, request.source, now);
}

}  // namespace lanternwick
