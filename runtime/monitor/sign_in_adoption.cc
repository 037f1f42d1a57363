#include "runtime/monitor/sign_in_adoption.h"

#include "core/accounts/account_credentials.h"
#include "core/accounts/store_accounts.h"

namespace lanternwick {

int confirm_credential_identity(const RenewalServices& services, const ExternalIdentity& identity,
                                const Credential& credential) {
  if (!credential.refresh_token) return 2;
  switch (find_account_credential(services, identity, credential).kind) {
    case LiveLookup::unchanged: return 0;
    case LiveLookup::found:
    case LiveLookup::not_found: return 1;
  }
  return 1;
}

void adopt_external_sign_in(const RenewalServices& services, const std::string& account_id) {
  const auto& read = services.own.read_current_sign_in_fresh ? services.own.read_current_sign_in_fresh
                                                              : services.own.read_current_sign_in;
  if (!read) return;
  SignInReading own = read(Provider::claude);
  if (!own.ok()) return;
  std::optional<Account> account;
  {
    auto snapshot = read_store(*services.store);
    if (!snapshot.ok()) return;
    for (const Account& candidate : (*snapshot)->accounts) {
      if (candidate.id == account_id) account = candidate;
    }
  }
  if (!account || account->provider != Provider::claude || account->kind != AccountKind::oauth) return;
  if (!account->external_identity || *account->external_identity != own->identity) return;
  if (confirm_credential_identity(services, own->identity, own->credential) != 0) return;
  // Only a sign-in that lasts longer than the stored one is newer: an older one holds a spent token.
  Result<Credential> stored = read_account_credential(*services.store, account_id);
  if (!stored.ok()) return;
  if (stored->expires_at && (!own->credential.expires_at || *own->credential.expires_at <= *stored->expires_at)) return;
  (void)save_account_sign_in(*services.store, *account, own->credential, own->identity);
}

}  // namespace lanternwick
