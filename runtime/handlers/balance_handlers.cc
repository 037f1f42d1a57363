#include "runtime/handlers/balance_handlers.h"

#include <algorithm>

#include "base/json/json_reader.h"
#include "core/balancing/balancing_journal.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/feed_status.h"

namespace lanternwick {
namespace {

constexpr size_t kRecentLines = 20;

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

void add_once(std::vector<std::string>& list, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (!contains(list, id)) list.push_back(id);
  }
}

void remove_all(std::vector<std::string>& list, const std::vector<std::string>& ids) {
  std::erase_if(list, [&](const std::string& id) { return contains(ids, id); });
}

std::string group_name(const Snapshot& snapshot, const std::string& pool) {
  for (const Project& group : snapshot.projects) {
    if (group.pool == pool) return group.name;
  }
  return pool;
}

json::Value text(const std::string& s) { return json::Value::string(s); }

json::Value lent_row(const Snapshot& snapshot, const Lend& loan) {
  json::Value label;
  for (const Account& account : snapshot.accounts) {
    if (account.id == loan.account) label = text(account.label);
  }
  return json::Value::object({{"account_id", text(loan.account)},
                              {"at", json::Value::signed_integer(loan.at)},
                              {"from", text(loan.from)},
                              {"from_name", text(group_name(snapshot, loan.from))},
                              {"label", std::move(label)},
                              {"provider", text(std::string(provider_name(loan.provider)))},
                              {"to", text(loan.to)},
                              {"to_name", text(group_name(snapshot, loan.to))}});
}

json::Value recent_entries(const std::filesystem::path& data_dir) {
  const std::vector<std::string> lines = read_balancing_journal(data_dir);
  json::Value::Items recent;
  const size_t looked = std::min(lines.size(), kRecentLines);
  for (size_t i = 0; i < looked; ++i) {
    Result<json::Value> parsed = json::read_strict(lines[lines.size() - 1 - i]);
    if (parsed.ok()) recent.push_back(std::move(*parsed));
  }
  return json::Value::array(std::move(recent));
}

}  // namespace

std::vector<std::string> available_balancing_groups(const Snapshot& snapshot) {
  std::vector<std::string> ids{"default"};
  for (const Project& group : snapshot.projects) {
    if (!group.off && !group.tokens) ids.push_back(group.pool);
  }
  return ids;
}

Result<bool> edit_balance_settings(BalancingSettings& settings, const Snapshot& snapshot, const op::Balance& request) {
  const std::vector<std::string> known = available_balancing_groups(snapshot);
  for (const auto* list : {&request.groups_add, &request.groups_remove, &request.backup_add, &request.backup_remove}) {
    for (const std::string& id : *list) {
      if (!contains(known, id)) return Error{balance_message::kNoSuchGroup};
    }
  }
  if (contains(request.backup_add, "default")) return Error{balance_message::kDefaultNotBackup};
  const auto before = std::make_tuple(settings.all_new, settings.groups, settings.backup);
  add_once(settings.groups, request.groups_add);
  add_once(settings.backup, request.backup_add);
  remove_all(settings.groups, request.groups_remove);
  remove_all(settings.backup, request.groups_remove);
  remove_all(settings.backup, request.backup_remove);
  if (request.all_new) settings.all_new = *request.all_new;
  if (std::make_tuple(settings.all_new, settings.groups, settings.backup) == before) return false;
  // The groups there are now count as seen, so that "all_new" takes in only those made later.
  for (const std::string& id : known) {
    if (!contains(settings.seen, id)) settings.seen.push_back(id);
  }
  return true;
}

std::vector<BalanceMove> plan_balance_returns(const Snapshot& snapshot, const BalancingSettings& settings) {
  std::vector<BalanceMove> moves;
  for (const Lend& loan : settings.lent) {
    if (loan.feed) continue;
    if (std::optional<LoanRefusal> refusal = group_action_refusal(snapshot, settings, {}, loan)) {
      moves.push_back(make_return_move(loan, refusal->word, refusal->edit, {}));
    }
  }
  return moves;
}

json::Value balance_status_answer(const Snapshot& snapshot, const std::filesystem::path& data_dir,
                                  const BalancingSettings& settings, const std::optional<json::Value>& last_report) {
  json::Value::Items groups, available, backup, lent;
  for (const std::string& pool : settings.groups) {
    groups.push_back(json::Value::object({{"name", text(group_name(snapshot, pool))}, {"pool", text(pool)}}));
  }
  for (const std::string& pool : available_balancing_groups(snapshot)) {
    available.push_back(json::Value::object({{"backup", json::Value::boolean(contains(settings.backup, pool))},
                                             {"chosen", json::Value::boolean(contains(settings.groups, pool))},
                                             {"name", text(group_name(snapshot, pool))},
                                             {"pool", text(pool)}}));
  }
  for (const std::string& pool : settings.backup) {
    uint64_t accounts = 0, lent_out = 0;
    for (const Account& account : snapshot.accounts) {
      if (account.pool != pool) continue;
      ++accounts;
      if (std::any_of(settings.lent.begin(), settings.lent.end(), [&](const Lend& l) { return l.account == account.id; })) {
        ++lent_out;
      }
    }
    backup.push_back(json::Value::object({{"accounts", json::Value::unsigned_integer(accounts)},
                                          {"lent", json::Value::unsigned_integer(lent_out)},
                                          {"name", text(group_name(snapshot, pool))},
                                          {"pool", text(pool)}}));
  }
  for (const Lend& loan : settings.lent) {
    if (!loan.feed) lent.push_back(lent_row(snapshot, loan));
  }
  return json::Value::object({{"all_new", json::Value::boolean(settings.all_new)},
                              {"available", json::Value::array(std::move(available))},
                              {"backup", json::Value::array(std::move(backup))},
                              {"groups", json::Value::array(std::move(groups))},
                              {"last_pass", last_report ? *last_report : json::Value()},
                              {"lent", json::Value::array(std::move(lent))},
                              {"on", json::Value::boolean(!settings.groups.empty())},
                              {"pass_minutes", json::Value::unsigned_integer(15)},
                              {"recent", recent_entries(data_dir)}});
}

namespace {

Result<BalancingSettings> current_settings(const std::filesystem::path& data_dir, RuntimeState* runtime) {
  return runtime ? runtime->balancing().read(data_dir) : load_balancing_settings(data_dir);
}

std::optional<json::Value> last_balancing_report(RuntimeState* runtime) {
  return runtime ? runtime->balancing().last_report() : std::nullopt;
}

}  // namespace

Result<json::Value> balance_answer(AccountStore& store, const std::filesystem::path& data_dir, RuntimeState* runtime,
                                   const op::Balance& request) {
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(BalancingSettings settings, current_settings(data_dir, runtime));
  LW_ASSIGN_OR_RETURN(const bool changed, edit_balance_settings(settings, snapshot, request));
  if (changed) {
    const int64_t now = std::max<int64_t>(0, store.clock().unix_now_secs());
    (void)run_balancing_pass(store, data_dir, settings, plan_balance_returns(snapshot, settings), now);
    LW_RETURN_IF_ERROR(save_balancing_settings(data_dir, settings));
    if (runtime) runtime->balancing().replace(settings);
  }
  LW_ASSIGN_OR_RETURN(const Snapshot fresh, snapshot_copy(store));
  json::Value answer = balance_status_answer(fresh, data_dir, settings, last_balancing_report(runtime));
  auto& members = answer.members();
  const auto at = std::find_if(members.begin(), members.end(), [](const json::Member& m) { return m.key > "changed"; });
  members.insert(at, json::Member{"changed", json::Value::boolean(changed)});
  return answer;
}

Result<json::Value> balance_status_operation(const AccountStore& store, const std::filesystem::path& data_dir,
                                             RuntimeState* runtime) {
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(const BalancingSettings settings, current_settings(data_dir, runtime));
  return balance_status_answer(snapshot, data_dir, settings, last_balancing_report(runtime));
}

Result<json::Value> feed_status_operation(const AccountStore& store, const std::filesystem::path& data_dir,
                                          RuntimeState* runtime) {
  LW_ASSIGN_OR_RETURN(const BalancingSettings settings, current_settings(data_dir, runtime));
  const std::optional<json::Value> report = last_balancing_report(runtime);
  const int64_t now = store.clock().unix_now_secs();
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  json::Value::Members members = std::move(run_feed_status(data_dir, snapshot, settings, report, now).members());
  members.push_back(json::Member{"machine_feed", machine_feed_status(settings.machine_feed, now)});
  return sorted_object(std::move(members));
}

}  // namespace lanternwick
