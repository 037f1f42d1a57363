#include "core/accounts/agent_keys.h"

#include <algorithm>

#include "core/accounts/account_credentials.h"
#include "core/rules/commit_checks.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "base/identifiers.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"
#include "core/store/store_events.h"

namespace lanternwick {
namespace {

constexpr std::string_view kNoOpenRouterKey =
    "No OpenRouter key is saved. Add one on the API keys page, or run lanternwick agents openrouter set.";
constexpr std::string_view kNoZaiKey = "No Z.ai key is saved. Run lanternwick agents zai set.";

std::string model_message(std::string_view service) {
  if (service == "zai") return "A Z.ai model is a GLM id such as glm-5 (letters, digits and . _ -).";
  return "A model is an OpenRouter id such as moonshotai/kimi-k2 (letters, digits and / . _ : -).";
}

Status check_key_text(std::string_view service, std::string_view key) {
  bool ok = !key.empty() && key.size() <= 512 &&
            std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
  if (service == "zai") {
    ok = ok && key.size() >= 20 && key.find('.') != std::string_view::npos;
    if (!ok) {
      return Error{"That is not a Z.ai API key: copy the key of your GLM Coding Plan from " + std::string(kZaiDomain) +
                   "'s API keys page."};
    }
  } else {
    ok = ok && key.substr(0, kOpenRouterKeyPrefix.size()) == kOpenRouterKeyPrefix;
    if (!ok) {
      return Error{"That is not an OpenRouter key: it starts with " + std::string(kOpenRouterKeyPrefix) + "."};
    }
  }
  return {};
}

struct SaveStep {
  AgentKey record;
  bool existed = false;
  Snapshot snapshot;
};

Result<SaveStep> save_step(const Snapshot& current, const std::string& service, const std::optional<std::string>& pool,
                           const std::optional<std::string>& model, const std::string& fresh_id, int64_t now,
                           const Clock& clock) {
  if (pool && !find_group(current, *pool)) {
    return Error{"That group id names no group. Choose a group, or none for the key every folder uses."};
  }
  SaveStep step;
  step.snapshot = clone_snapshot(current);
  auto it = std::find_if(step.snapshot.agent_keys.begin(), step.snapshot.agent_keys.end(),
                         [&](const AgentKey& k) { return k.service == service && k.pool == pool; });
  if (it != step.snapshot.agent_keys.end()) {
    it->saved_at = now;
    if (model) it->model = model;
    step.record = *it;
    step.existed = true;
  } else {
    step.record = AgentKey{service, fresh_id, now, pool, model};
    step.snapshot.agent_keys.push_back(step.record);
  }
  push_event(step.snapshot, "agent_key", std::nullopt, "saved", clock);
  LW_RETURN_IF_ERROR(check_policy_changes(step.snapshot));
  return step;
}

}  // namespace

std::string missing_agent_key_message(std::string_view service) {
  return std::string(service == "zai" ? kNoZaiKey : kNoOpenRouterKey);
}

Result<AgentKey> save_agent_key(AccountStore& store, const std::string& service, const std::optional<std::string>& pool,
                                std::string_view key_text, const std::optional<std::string>& model) {
  if (service != "zai" && service != "openrouter") return Error{"Unknown key service."};
  const std::string key = trim_unicode_whitespace(key_text);
  LW_RETURN_IF_ERROR(check_key_text(service, key));
  if (model && !valid_agent_model(service, *model)) return Error{model_message(service)};
  Credential secret;
  secret.access_token = key;

  LW_ASSIGN_OR_RETURN(auto credential_guard, lock_credential_writes(store));
  LW_ASSIGN_OR_RETURN(std::string fresh_id, new_uuid_v4());
  const int64_t now = store.clock().unix_now_secs();
  SaveStep first;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    LW_ASSIGN_OR_RETURN(first, save_step(guard.committed(), service, pool, model, fresh_id, now, store.clock()));
  }
  std::optional<Credential> previous;
  if (first.existed) {
    auto stored = timed_read(store.credentials(), first.record.id);
    if (!stored.ok()) return Error{credential_storage_error(kCredentialStorageUnavailable, stored.message())};
    previous = *stored;
  }
  Status written = store_credential(store.credentials(), first.record.id, secret);
  if (!written.ok()) return Error{credential_storage_error(kCredentialStorageUnavailable, written.message())};

  auto roll_back = [&](Error error) -> Error {
    if (!restore_credential_item(store.credentials(), first.record.id, previous).ok()) {
      return Error{"Storage failure; credential cleanup requires recovery"};
    }
    return error;
  };
  auto guard = lock_store_writes(store);
  if (!guard.ok()) return roll_back(guard.error());
  auto second = save_step(guard->committed(), service, pool, model, fresh_id, now, store.clock());
  if (!second.ok()) return roll_back(second.error());
  if (second->record.id != first.record.id) return roll_back(Error{"Account metadata could not be saved"});
  if (!commit_snapshot(*guard, std::move(second->snapshot)).ok()) {
    return roll_back(Error{"Account metadata could not be saved"});
  }
  store.raise_change_counter();
  return second->record;
}

Result<bool> remove_agent_key(AccountStore& store, const std::string& service, const std::optional<std::string>& pool) {
  LW_ASSIGN_OR_RETURN(auto credential_guard, lock_credential_writes(store));
  std::string removed_id;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    Snapshot copy = clone_snapshot(guard.committed());
    auto it = std::find_if(copy.agent_keys.begin(), copy.agent_keys.end(),
                           [&](const AgentKey& k) { return k.service == service && k.pool == pool; });
    if (it == copy.agent_keys.end()) return false;
    removed_id = it->id;
    copy.agent_keys.erase(it);
    push_event(copy, "agent_key", std::nullopt, "removed", store.clock());
    LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  }
  store.raise_change_counter();
  // The removal stands once committed: a secret the storage keeps is logged, as a group's
  // removal does, and not answered as a failure of a removal that took effect.
  if (!delete_credential_item(store.credentials(), removed_id).ok()) {
    log_event("credential_delete_failed", {{"item", removed_id}, {"by", std::string("agent_key_removed")}});
  }
  return true;
}

Result<AgentKey> set_agent_key_model(AccountStore& store, const std::string& service,
                                     const std::optional<std::string>& pool, const std::string& model) {
  if (!valid_agent_model(service, model)) return Error{model_message(service)};
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  auto it = std::find_if(copy.agent_keys.begin(), copy.agent_keys.end(),
                         [&](const AgentKey& k) { return k.service == service && k.pool == pool; });
  if (it == copy.agent_keys.end()) return Error{missing_agent_key_message(service)};
  it->model = model;
  AgentKey record = *it;
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  store.raise_change_counter();
  return record;
}

std::optional<AgentKey> find_agent_key_for_folder(const Snapshot& s, std::string_view service,
                                                  const std::optional<std::string>& folder) {
  if (folder) {
    if (const Project* g = resolve_group_for_folder(s, *folder)) {
      for (const auto& k : s.agent_keys) if (k.service == service && k.pool == g->pool) return k;
    }
  }
  for (const auto& k : s.agent_keys) if (k.service == service && !k.pool) return k;
  return std::nullopt;
}

Result<std::optional<AgentKey>> load_agent_key_for_folder(const AccountStore& store, std::string_view service,
                                                          const std::optional<std::string>& folder) {
  LW_ASSIGN_OR_RETURN(auto snapshot, read_store(store));
  return find_agent_key_for_folder(*snapshot, service, folder);
}

Result<std::string> read_openrouter_key(AccountStore& store, const std::string& service,
                                        const std::optional<std::string>& folder) {
  LW_ASSIGN_OR_RETURN(auto key, load_agent_key_for_folder(store, service, folder));
  if (!key) return Error{missing_agent_key_message(service)};
  return read_credential(store.credentials(), key->id);
}

Result<std::string> read_agent_key_in_slot(const AccountStore& store, const std::string& service,
                                           const std::optional<std::string>& pool) {
  LW_ASSIGN_OR_RETURN(std::optional<AgentKey> key, find_agent_key(store, service, pool));
  if (!key) return Error{missing_agent_key_message(service)};
  return read_credential(store.credentials(), key->id);
}

bool executor_spends_tokens(const Snapshot& s, const Executor& e) {
  if (e.key) return true;
  if (e.agent == "claude-code" || e.agent == "codex") {
    if (!e.account_id) return false;
    const Account* a = find_account(s, *e.account_id);
    return a && a->kind == AccountKind::api_key;
  }
  if (e.agent == "kimi-code") {
    if (!e.account_id) return false;
    return std::none_of(s.kimi_accounts.begin(), s.kimi_accounts.end(),
                        [&](const KimiAccount& k) { return k.id == *e.account_id; });
  }
  return true;
}

}  // namespace lanternwick
