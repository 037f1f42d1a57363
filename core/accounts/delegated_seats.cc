#include "core/accounts/delegated_seats.h"

#include <algorithm>

#include "base/text.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/store_accounts.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/rules/record_validators.h"

namespace lanternwick {
namespace {

// 44 characters of standard base64 that decode to exactly 32 bytes: 43 digits of the alphabet,
// one "=" of padding, and no stray bits in the last digit.
bool is_machine_key(std::string_view key) {
  if (key.size() != 44 || key[43] != '=') return false;
  for (size_t i = 0; i < 43; ++i) {
    if (base64_digit_value(key[i], false) < 0) return false;
  }
  return (base64_digit_value(key[42], false) & 0x3) == 0;
}

bool valid_lease(uint32_t hours) { return hours >= 1 && hours <= 720; }

}  // namespace

Result<Account> add_delegated_seat(AccountStore& store, const SeatGrant& grant) {
  if (!is_machine_key(grant.sender_key)) {
    return Error{
        "That is not a machine's key. Give the key lanternwick settings signer printed on the machine that "
        "delegates."};
  }
  if (grant.from && !is_short_name(*grant.from)) {
    return Error{"Name the machine that delegates in at most 80 characters, on one line."};
  }
  if (!valid_lease(grant.lease_hours)) return Error{seat_message::kLeaseHours};
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    const Project* group = grant.pool == "default" ? nullptr : find_group(guard.committed(), grant.pool);
    if (!group || group->tokens) {
      return Error{
          "A delegated seat joins one of this computer's groups, never the default group. Name a group this "
          "computer has."};
    }
  }
  const int64_t now = store.clock().unix_now_secs();
  SaveAccountRequest request;
  request.label = grant.label;
  request.provider = grant.provider;
  request.kind = AccountKind::oauth;
  request.pool = grant.pool;
  request.credential = grant.credential;
  request.reuse = false;
  request.placement = false;
  Delegation& seat = request.delegation.emplace();
  seat.sender_key = grant.sender_key;
  seat.from = grant.from;
  seat.pool = grant.pool;
  seat.granted_at = now;
  seat.lease_until = now + int64_t{grant.lease_hours} * 3600;
  return save_account(store, request);
}

Result<int64_t> extend_seat_lease(AccountStore& store, const std::string& account_id, const std::string& sender_key,
                                  uint32_t hours) {
  if (!valid_lease(hours)) return Error{seat_message::kLeaseHours};
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  LW_ASSIGN_OR_RETURN(Delegation seat, find_delegated_seat(guard.committed().delegated, account_id, sender_key));
  if (seat.purged_at) return Error{seat_message::kPurged};
  const int64_t now = store.clock().unix_now_secs();
  const int64_t lease_end = now + int64_t{hours} * 3600;
  Snapshot s = clone_snapshot(guard.committed());
  Delegation& stored = s.delegated.at(account_id);
  stored.lease_until = std::max(lease_end, stored.granted_at + 1);
  const bool had_ended = stored.ended_at.has_value();
  stored.ended_at.reset();
  if (had_ended) {
    if (Account* a = find_account(s, account_id)) a->enabled = true;
    push_event(s, "delegation", account_id, "restored", store.clock());
  }
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
  store.raise_change_counter();
  return lease_end;
}

Result<std::optional<Credential>> surrender_delegated_seat(AccountStore& store, const std::string& account_id,
                                                           const std::string& sender_key, bool undo) {
  bool purged = false;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    LW_ASSIGN_OR_RETURN(Delegation seat, find_delegated_seat(guard.committed().delegated, account_id, sender_key));
    purged = seat.purged_at.has_value();
  }
  if (purged) return std::optional<Credential>();
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    Snapshot s = clone_snapshot(guard.committed());
    Account* account = find_account(s, account_id);
    auto seat = s.delegated.find(account_id);
    if (!account || seat == s.delegated.end()) {
      return Error{"This computer holds no seat with that id that the calling machine delegated."};
    }
    if (undo) {
      account->enabled = !seat->second.ended_at.has_value();
    } else {
      account->enabled = false;
      std::erase_if(s.routes, [&](const auto& route) { return route.second == account_id; });
    }
    push_event(s, "delegation", account_id, undo ? "restored" : "surrendered", store.clock());
    LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
    store.raise_change_counter();
  }
  if (undo) return std::optional<Credential>();
  LW_ASSIGN_OR_RETURN(Credential credential, read_account_credential(store, account_id));
  return std::optional<Credential>(std::move(credential));
}

Status assign_account_to_agent(AccountStore& store, const std::string& account_id,
                               const std::optional<std::string>& agent) {
  const std::string name = agent ? trim_unicode_whitespace(*agent) : std::string();
  if (!name.empty() && !is_agent_text(name)) return Error{"Name the agent in at most 120 characters, on one line."};
  const bool giving = !name.empty();
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  if (giving && guard.committed().delegated.count(account_id)) {
    return Error{"This seat was delegated to this computer by another machine, so it is not given to an agent."};
  }
  Snapshot s = clone_snapshot(guard.committed());
  Account* account = find_account(s, account_id);
  if (!account) return Error{"Account not found"};
  if (!giving) {
    if (!s.assigned_to.erase(account_id)) return {};
  } else {
    if (s.elsewhere.erase(account_id)) account->enabled = true;
    s.locations.erase(account_id);
    std::erase_if(s.routes, [&](const auto& route) { return route.second == account_id; });
    s.assigned_to[account_id] = name;
    (void)return_from_machine_group(s, account_id, store.clock());
  }
  push_event(s, "assignment", account_id, giving ? "assigned" : "cleared", store.clock());
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
  store.raise_change_counter();
  return {};
}

}  // namespace lanternwick
