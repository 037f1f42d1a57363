#include "runtime/handlers/agent_key_handlers.h"

#include <algorithm>

#include "async/blocking.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/agents/agent_connect.h"
#include "core/limits/agent_key_guard.h"
#include "core/accounts/agent_keys.h"
#include "core/credentials/digest_names.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/files/data_folder.h"
#include "core/organizations/folder_routes.h"
#include "core/organizations/released_folders.h"
#include "core/programs/program_lookup.h"
#include "core/rules/group_table.h"
#include "proxy/proxy_record.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/openrouter_credit.h"
#include "runtime/handlers/zai_key_status.h"
#include "runtime/operations/operation_variants.h"

namespace lanternwick {
namespace {

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

// The tool and MCP change keys under the ceilings; the window and the operator's word do not.
bool ceilings_apply(op::Requester by) { return by == op::Requester::cli || by == op::Requester::mcp; }

// The default group's refusal of a capability, naming the launch of either agent.
std::string default_group_refusal(const Snapshot& s, const std::filesystem::path& data_dir) {
  const std::optional<std::filesystem::path> cli = locate_cli_binary();
  const std::string tool = tool_words_for_folder(cli ? utf8_lossy(cli->native()) : "lanternwick", data_dir);
  const bool selected = s.routes.count("claude:default") > 0 || s.routes.count("codex:default") > 0;
  return default_group_unrouted(tool, {kUnroutedClaudeCode, kUnroutedCodex}, selected);
}

}  // namespace

std::string no_such_group(const std::string& pool) {
  return "No group has the id " + pool + " here. Run lanternwick project list to see the groups, or name default.";
}

Result<json::Value> agent_key_answer(const RuntimeState* runtime, const AccountStore& store,
                                     const std::filesystem::path& data_dir, const std::optional<std::string>& pool) {
  std::optional<std::string> token;
  if (runtime && runtime->proxy()) {
    token = runtime->proxy()->token();
  } else if (std::optional<ProxyRecord> record = read_proxy_record(data_dir)) {
    token = record->token;
  }
  if (!token) return Error{kNoProxyToken};
  if (!pool) return json::Value::object({{"key", json::Value::string(agents_digest_name(*token))}});
  LW_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> s, read_store(store));
  if (*pool != "default" && find_group(*s, *pool) == nullptr) return Error{no_such_group(*pool)};
  if (std::optional<std::string> folder = group_route_folder(*s, *pool)) {
    const std::string capability = folder_capability(*token, *pool, read_pool_salts(data_dir), *folder);
    return json::Value::object({{"key", json::Value::string(capability)}});
  }
  // The default group takes no folders of its own: only another group's folders fall back to it.
  if (*pool == "default") return Error{default_group_refusal(*s, data_dir)};
  return Error{"No folder of the group " + *pool +
               " routes Claude Code or Codex to it yet: add a folder to the group and an account of theirs it can use, "
               "then ask again."};
}

Result<json::Value> agent_keys_answer(const AccountStore& store, const std::string& service) {
  LW_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> s, read_store(store));
  json::Value::Items keys, projects;
  for (const AgentKey& k : s->agent_keys) {
    if (k.service != service) continue;
    std::optional<std::string> project;
    if (k.pool) {
      auto group = std::find_if(s->projects.begin(), s->projects.end(), [&](const Project& p) { return p.pool == *k.pool; });
      if (group != s->projects.end()) project = group->name;
    }
    keys.push_back(json::Value::object({{"model", text_or_null(k.model)},
                                        {"pool", text_or_null(k.pool)},
                                        {"project", text_or_null(project)},
                                        {"saved_at", json::Value::signed_integer(k.saved_at)}}));
  }
  for (const Project& p : s->projects) {
    if (p.tokens) continue;
    const bool own = std::any_of(s->agent_keys.begin(), s->agent_keys.end(),
                                 [&](const AgentKey& k) { return k.service == service && k.pool == p.pool; });
    projects.push_back(json::Value::object(
        {{"name", json::Value::string(p.name)}, {"own", json::Value::boolean(own)}, {"pool", json::Value::string(p.pool)}}));
  }
  return json::Value::object({{"keys", json::Value::array(std::move(keys))},
                              {"projects", json::Value::array(std::move(projects))},
                              {"service", json::Value::string(service)}});
}

Result<json::Value> agent_key_set_answer(AccountStore& store, const std::filesystem::path& data_dir,
                                         const op::AgentKeySet& request) {
  LW_ASSIGN_OR_RETURN(AgentKey saved, save_agent_key_guarded(store, data_dir, request.service, request.pool,
                                                             request.key, request.model, ceilings_apply(request.by)));
  return json::Value::object({{"model", text_or_null(saved.model)},
                              {"pool", text_or_null(saved.pool)},
                              {"saved_at", json::Value::signed_integer(saved.saved_at)},
                              {"service", json::Value::string(saved.service)}});
}

Result<json::Value> agent_key_model_answer(AccountStore& store, const op::AgentKeyModel& request) {
  LW_ASSIGN_OR_RETURN(AgentKey changed, set_agent_key_model(store, request.service, request.pool, request.model));
  return json::Value::object({{"model", text_or_null(changed.model)},
                              {"pool", text_or_null(changed.pool)},
                              {"service", json::Value::string(changed.service)}});
}

Result<json::Value> agent_key_remove_answer(AccountStore& store, const std::filesystem::path& data_dir,
                                            const op::AgentKeyRemove& request) {
  LW_ASSIGN_OR_RETURN(bool removed, remove_agent_key_guarded(store, data_dir, request.service, request.pool,
                                                             ceilings_apply(request.by)));
  return json::Value::object({{"removed", json::Value::boolean(removed)}});
}

Result<json::Value> agent_key_value_answer(AccountStore& store, const op::AgentKeyValue& request) {
  Result<std::string> key = request.slot ? read_agent_key_in_slot(store, request.service, request.slot->group)
                                         : read_openrouter_key(store, request.service, request.folder);
  if (!key.ok()) return key.error();
  return json::Value::object({{"key", json::Value::string(std::move(*key))}});
}

Task<Result<json::Value>> agent_key_status_answer(std::shared_ptr<AccountStore> store, op::AgentKeyStatus request,
                                                  TaskContext context) {
  Result<std::optional<AgentKey>> found =
      run_blocking(context, [&] { return find_agent_key(*store, request.service, request.pool); });
  if (!found.ok()) co_return found.error();
  const std::optional<AgentKey>& key = *found;
  if (key && key->service == "zai") {
    co_return co_await zai_key_status(std::move(store), *key, request.credit, process_zai_services());
  }
  json::Value::Members answer{{"pool", text_or_null(request.pool)}, {"service", json::Value::string(request.service)}};
  answer.push_back({"saved", json::Value::boolean(key.has_value())});
  answer.push_back({"saved_at", key ? json::Value::signed_integer(key->saved_at) : json::Value()});
  answer.push_back({"model", key ? text_or_null(key->model) : json::Value()});
  json::Value credit, credit_error;
  if (key && request.credit) {
    Result<std::string> secret = run_blocking(context, [&] { return read_credential(store->credentials(), key->id); });
    if (!secret.ok()) co_return secret.error();
    Result<json::Value> balance = co_await check_openrouter_balance(openrouter_base(), std::move(*secret));
    if (balance.ok()) {
      credit = std::move(*balance);
    } else {
      credit_error = json::Value::string(balance.message());
    }
  }
  answer.push_back({"credit", std::move(credit)});
  answer.push_back({"credit_error", std::move(credit_error)});
  // Without a saved key there is nothing whose quota could be told.
  if (key) {
    answer.push_back({"quota", json::Value()});
    answer.push_back({"quota_error", json::Value()});
  }
  co_return sorted_object(std::move(answer));
}

}  // namespace lanternwick
