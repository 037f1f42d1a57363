#include "core/accounts/kimi_accounts.h"

#include <algorithm>

#include "core/rules/commit_checks.h"
#include "core/rules/record_validators.h"
#include "core/store/store_events.h"

namespace lanternwick {
namespace {

const Error kNotFound{"Kimi Code account not found. Refresh the list and choose another."};
const Error kBadLabel{"Enter a label of up to 80 characters."};

KimiAccount* find_in(Snapshot& s, const std::string& id) {
  auto it = std::find_if(s.kimi_accounts.begin(), s.kimi_accounts.end(), [&](const KimiAccount& k) { return k.id == id; });
  return it == s.kimi_accounts.end() ? nullptr : &*it;
}

}  // namespace

Result<KimiAccount> add_kimi_account(AccountStore& store, const std::string& id, std::string_view label,
                                     std::string_view region, const std::optional<std::string>& nickname,
                                     const std::optional<std::string>& tier) {
  if (region != "global" && region != "mainland-cn") {
    return Error{"Region is mainland-cn (" + std::string(kKimiMainlandSite) + ") or global (" +
                 std::string(kKimiGlobalSite) + ")."};
  }
  if (!is_valid_label(label)) return kBadLabel;
  KimiAccount record;
  record.id = id;
  record.label = trim_unicode_whitespace(label);
  record.region = std::string(region);
  record.added_at = store.clock().unix_now_secs();
  if (nickname) record.nickname = clean_optional_text(*nickname);
  if (tier) record.tier = clean_optional_text(*tier);

  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  if (find_in(copy, id)) return Error{"This Kimi Code account is already saved."};
  copy.kimi_accounts.push_back(record);
  push_event(copy, "kimi_account", std::nullopt, "added", store.clock());
  LW_RETURN_IF_ERROR(check_policy_changes(copy));
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  return record;
}

Result<KimiAccount> find_kimi_account(const AccountStore& store, const std::string& id) {
  LW_ASSIGN_OR_RETURN(auto snapshot, read_store(store));
  for (const auto& k : snapshot->kimi_accounts) if (k.id == id) return k;
  return kNotFound;
}

Result<KimiAccount> edit_kimi_account(AccountStore& store, const std::string& id,
                                      const std::optional<std::string>& label,
                                      const std::optional<std::string>& nickname,
                                      const std::optional<std::string>& tier) {
  if (label && !is_valid_label(*label)) return kBadLabel;
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  KimiAccount* k = find_in(copy, id);
  if (!k) return kNotFound;
  if (label) k->label = trim_unicode_whitespace(*label);
  // A nickname or tier that cleans to nothing leaves the stored one: neither is cleared here.
  if (nickname) {
    if (auto cleaned = clean_optional_text(*nickname)) k->nickname = cleaned;
  }
  if (tier) {
    if (auto cleaned = clean_optional_text(*tier)) k->tier = cleaned;
  }
  KimiAccount record = *k;
  const auto& before = guard.committed().kimi_accounts;
  if (std::find(before.begin(), before.end(), record) != before.end()) return record;
  LW_RETURN_IF_ERROR(check_policy_changes(copy));
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  return record;
}

Result<KimiAccount> update_kimi_account(AccountStore& store, const std::string& id,
                                        const std::optional<KimiMoved>& moved) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  KimiAccount* k = find_in(copy, id);
  if (!k) return kNotFound;
  k->moved = moved;
  KimiAccount record = *k;
  LW_RETURN_IF_ERROR(check_policy_changes(copy));
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  return record;
}

}  // namespace lanternwick
