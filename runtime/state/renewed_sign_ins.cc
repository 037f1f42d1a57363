#include "runtime/state/renewed_sign_ins.h"

#include <algorithm>

#include "core/accounts/account_credentials.h"
#include "core/accounts/credential_renewal.h"
#include "core/accounts/store_accounts.h"

namespace lanternwick {

Result<std::vector<std::string>> store_renewed_sign_in(AccountStore& store, RenewalContext& context,
                                                       const std::string& old_refresh_token,
                                                       const RefreshedSignIn& renewed, bool fallback) {
  LW_ASSIGN_OR_RETURN(auto propagated,
                      propagate_renewed_credential(store, Provider::claude, old_refresh_token, renewed.credential,
                                                   renewed.provider_account_id));
  std::vector<std::string> updated = std::move(propagated.updated);
  if (updated.empty() && renewed.provider_account_id && fallback) {
    LW_ASSIGN_OR_RETURN(updated, store_sign_in_for_identity(store, *renewed.provider_account_id, renewed.credential));
  }
  for (const std::string& other : propagated.skipped) {
    (void)context.record_refused_sign_in(store, other, old_refresh_token);
  }
  {
    auto table = context.refreshed_sign_ins->lock();
    if (!table.poisoned()) table->erase(old_refresh_token);
  }
  return updated;
}

Result<std::vector<std::string>> store_sign_in_for_identity(AccountStore& store, const std::string& provider_account_id,
                                                            const Credential& sign_in) {
  LW_ASSIGN_OR_RETURN(auto snapshot, read_store(store));
  std::vector<std::string> updated;
  for (const Account& account : snapshot->accounts) {
    if (account.provider != Provider::claude || account.kind != AccountKind::oauth) continue;
    if (!account.external_identity || account.external_identity->account_id != provider_account_id) continue;
    auto stored = read_account_credential(store, account.id);
    if (!stored.ok()) continue;
    if (sign_in.expires_at.value_or(0) <= stored->expires_at.value_or(0)) continue;
    LW_RETURN_IF_ERROR(save_account_sign_in(store, account, sign_in, account.external_identity));
    updated.push_back(account.id);
  }
  return updated;
}

std::optional<RenewalResult> adopt_refreshed_sign_in(AccountStore& store, RenewalContext& context,
                                                     const std::string& account_id) {
  auto credential = read_account_credential(store, account_id);
  if (!credential.ok() || !credential->refresh_token) return std::nullopt;
  std::optional<RefreshedSignIn> waiting;
  {
    auto table = context.refreshed_sign_ins->lock();
    if (table.poisoned()) return std::nullopt;
    if (auto it = table->find(*credential->refresh_token); it != table->end()) waiting = it->second;
  }
  if (!waiting) return std::nullopt;
  auto stored = store_renewed_sign_in(store, context, *credential->refresh_token, *waiting, true);
  if (!stored.ok()) return RenewalResult::failed;
  if (std::find(stored->begin(), stored->end(), account_id) != stored->end()) return RenewalResult::renewed;
  return context.credential_known_dead(store, account_id) ? RenewalResult::sign_in_ended : RenewalResult::no_change;
}

bool sign_in_being_renewed(AccountStore& store, RenewalContext& context, const std::string& account_id) {
  auto credential = read_account_credential(store, account_id);
  if (!credential.ok() || !credential->refresh_token) return false;
  auto renewing = context.refreshing_tokens->lock();
  return !renewing.poisoned() && renewing->contains(*credential->refresh_token);
}

RenewedSignIn check_renewed_sign_in(AccountStore& store, RenewalContext& context, const std::string& account_id) {
  const std::optional<RenewalResult> adopted = adopt_refreshed_sign_in(store, context, account_id);
  if (!adopted) return RenewedSignIn::nothing;
  switch (*adopted) {
    case RenewalResult::renewed:
      return RenewedSignIn::stored;
    case RenewalResult::sign_in_ended:
      return RenewedSignIn::ended;
    case RenewalResult::failed:
      return RenewedSignIn::not_stored;
    default:
      return RenewedSignIn::not_held;
  }
}

}  // namespace lanternwick
