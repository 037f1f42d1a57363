#include "runtime/handlers/account_events.h"

#include <set>

#include "core/rules/group_table.h"
#include "core/statistics/installation_record.h"
#include "runtime/handlers/analytics.h"
#include "runtime/operations/operation_variants.h"

namespace lanternwick {
namespace {

using json::Value;
using Kind = AccountEventRecord::Kind;

AccountEventRecord changed(const char* method) { return {Kind::accounts_changed, method, {}}; }
AccountEventRecord project(const char* change) { return {Kind::project_changed, change, {}}; }
AccountEventRecord switched(Provider provider, const char* target) {
  return {Kind::account_switched, target, std::string(provider_name(provider))};
}

std::map<std::string, KnownAccount> known_of(const Snapshot& snapshot) {
  std::map<std::string, KnownAccount> known;
  for (const Account& a : snapshot.accounts) {
    known[a.id] = KnownAccount{std::string(provider_name(a.provider)), std::string(account_kind_name(a.kind))};
  }
  return known;
}

Value count(size_t n) { return Value::unsigned_integer(n); }

}  // namespace

std::optional<AccountEventRecord> operation_account_event(const Operation& operation, const AccountStore& store) {
  if (operation.get<op::CaptureCurrent>()) return changed("capture");
  if (operation.get<op::ImportClaudeSwap>()) return changed("import_claude_swap");
  if (operation.get<op::Add>()) return changed("manual");
  if (operation.get<op::Remove>()) return changed("removed");
  if (operation.get<op::FinishLogin>()) return changed("sign_in");
  if (operation.get<op::RestoreBackup>()) return changed("restore");
  if (const auto* select = operation.get<op::Select>()) return switched(select->provider, "managed");
  if (const auto* activate = operation.get<op::ActivateNative>()) {
    auto snapshot = read_store(store);
    if (!snapshot.ok()) return std::nullopt;
    const Account* account = find_account(**snapshot, activate->id);
    if (!account) return std::nullopt;
    return switched(account->provider, "native");
  }
  if (const auto* save = operation.get<op::SaveProject>()) return project(save->pool ? "updated" : "created");
  if (operation.get<op::RemoveProject>()) return project("removed");
  if (operation.get<op::GroupSwitch>() || operation.get<op::ProjectEdit>() || operation.get<op::MoveAccount>() ||
      operation.get<op::MoveRoot>() || operation.get<op::ProjectSuggestionAccept>()) {
    return project("updated");
  }
  return std::nullopt;
}

void record_account_switched(AnalyticsHandle& handle, const std::string& provider, const std::string& target,
                             const std::string& cause) {
  (void)prepare_analytics_event(handle, "account_switched",
                                {{"cause", Value::string(cause)},
                                 {"provider", Value::string(provider)},
                                 {"target", Value::string(target)}});
}

void track_known_accounts(AnalyticsHandle& handle, const Snapshot& snapshot, const std::string& method) {
  auto state = handle.state().lock();
  if (!state->known) return;
  std::map<std::string, KnownAccount> now = known_of(snapshot);
  if (now == *state->known) return;
  if (handle.switched_on().load() &&
      load_installation(handle.data_dir(), handle.clock(), handle.random()).ok()) {
    for (const auto& [id, account] : now) {
      if (state->known->count(id)) continue;
      (void)prepare_analytics_event(handle, "account_added",
                                    {{"accounts", count(now.size())},
                                     {"kind", Value::string(account.second)},
                                     {"method", Value::string(method)},
                                     {"provider", Value::string(account.first)}});
    }
    for (const auto& [id, account] : *state->known) {
      if (now.count(id)) continue;
      (void)prepare_analytics_event(handle, "account_removed",
                                    {{"accounts", count(now.size())},
                                     {"kind", Value::string(account.second)},
                                     {"provider", Value::string(account.first)}});
    }
  }
  state->known = std::move(now);
  write_analytics_state(handle, *state);
}

bool record_account_events(RuntimeState& runtime, const AccountEventRecord& record) {
  std::shared_ptr<AnalyticsHandle> handle = runtime.analytics_handle();
  if (!handle) return false;
  switch (record.kind) {
    case Kind::accounts_changed:
      if (Result<Snapshot> snapshot = snapshot_copy(*runtime.store()); snapshot.ok()) {
        track_known_accounts(*handle, *snapshot, record.word);
      }
      break;
    case Kind::account_switched:
      record_account_switched(*handle, record.provider, record.word, "manual");
      break;
    case Kind::project_changed:
      if (Result<Snapshot> snapshot = snapshot_copy(*runtime.store()); snapshot.ok()) {
        size_t folders = 0;
        std::set<std::string> pools;
        for (const Project& p : snapshot->projects) {
          folders += p.folders.size();
          pools.insert(p.pool);
        }
        size_t accounts = 0;
        for (const Account& a : snapshot->accounts) accounts += pools.count(a.pool);
        (void)prepare_analytics_event(*handle, "project_changed",
                                      {{"change", Value::string(record.word)},
                                       {"folders", count(folders)},
                                       {"project_accounts", count(accounts)},
                                       {"projects", count(snapshot->projects.size())}});
      }
      break;
  }
  return queued_event_count(*handle) > 0;
}

}  // namespace lanternwick
