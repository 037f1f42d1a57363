#include "runtime/state/seen_credentials.h"

#include "base/digest.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/credentials/digest_names.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick {

bool SeenCredentials::sign_in_marked_ended(AccountStore& store, const std::string& account_id) {
  std::optional<std::string> fingerprint;
  {
    auto ended = ended_.lock();
    if (ended.poisoned()) return false;
    auto it = ended->find(account_id);
    if (it == ended->end()) return false;
    fingerprint = it->second;
  }
  std::optional<std::string> refresh_hash;
  {
    auto renewal = renewal_ended_.lock();
    if (!renewal.poisoned()) {
      auto it = renewal->find(account_id);
      if (it != renewal->end()) refresh_hash = it->second;
    }
  }
  auto credential = read_account_credential(store, account_id);
  if (!credential.ok()) return false;
  if (refresh_hash && credential->refresh_token && sha256_hex(*credential->refresh_token) == *refresh_hash) {
    return false;
  }
  return credential_fingerprint(*credential) == *fingerprint;
}

void SeenCredentials::clear_ended_mark(const std::string& account_id) {
  forget_rejected_credential(account_id);
  bool removed = false;
  {
    auto ended = ended_.lock();
    if (!ended.poisoned()) removed = ended->erase(account_id) > 0;
  }
  if (removed) generation_.fetch_add(1);
}

void SeenCredentials::forget_rejected_credential(const std::string& account_id) {
  auto rejections = rejections_.lock();
  if (!rejections.poisoned()) rejections->erase(account_id);
}

bool SeenCredentials::note_rejected_credential(const std::string& account_id, const Credential& credential,
                                               int64_t now) {
  const std::string fingerprint = credential_fingerprint(credential);
  {
    auto rejections = rejections_.lock();
    if (rejections.poisoned()) return false;
    auto it = rejections->find(account_id);
    if (it == rejections->end() || it->second.fingerprint != fingerprint) {
      (*rejections)[account_id] = Rejection{fingerprint, now};
      return false;
    }
    if (now - it->second.first_rejected_at < kRejectionEndsAfter) return false;
  }
  mark_sign_in_ended(account_id, credential);
  return true;
}

void SeenCredentials::mark_sign_in_ended(const std::string& account_id, const Credential& credential) {
  forget_rejected_credential(account_id);
  {
    auto ended = ended_.lock();
    if (!ended.poisoned()) (*ended)[account_id] = credential_fingerprint(credential);
  }
  generation_.fetch_add(1);
}

void SeenCredentials::set_renewal_ended(const std::string& account_id, std::string refresh_hash) {
  auto renewal = renewal_ended_.lock();
  if (!renewal.poisoned()) (*renewal)[account_id] = std::move(refresh_hash);
}

bool SeenCredentials::credential_already_refused(AccountStore& store, const std::string& account_id) {
  std::optional<std::string> fingerprint;
  std::optional<std::string> refresh_hash;
  {
    auto ended = ended_.lock();
    if (!ended.poisoned()) {
      if (auto it = ended->find(account_id); it != ended->end()) fingerprint = it->second;
    }
  }
  {
    auto renewal = renewal_ended_.lock();
    if (!renewal.poisoned()) {
      if (auto it = renewal->find(account_id); it != renewal->end()) refresh_hash = it->second;
    }
  }
  if (!fingerprint && !refresh_hash) return false;
  auto credential = read_account_credential(store, account_id);
  if (!credential.ok()) return false;
  if (refresh_hash && credential->refresh_token && sha256_hex(*credential->refresh_token) == *refresh_hash) return true;
  return fingerprint && credential_fingerprint(*credential) == *fingerprint;
}

bool ProfileAttempts::try_attempt(const std::string& account_id, int64_t now) {
  auto attempts = attempts_.lock();
  if (attempts.poisoned()) return false;
  if (auto it = attempts->find(account_id);
      it != attempts->end() && static_cast<uint64_t>(now) - static_cast<uint64_t>(it->second) < 600) {
    return false;
  }
  if (attempts->size() >= 257) attempts->clear();
  (*attempts)[account_id] = now;
  return true;
}

bool SeenCredentials::is_ended(const std::string& account_id) {
  auto ended = ended_.lock();
  return !ended.poisoned() && ended->contains(account_id);
}

std::optional<Rejection> SeenCredentials::rejection(const std::string& account_id) {
  auto rejections = rejections_.lock();
  if (rejections.poisoned()) return std::nullopt;
  auto it = rejections->find(account_id);
  if (it == rejections->end()) return std::nullopt;
  return it->second;
}

void record_seat_ended(AccountStore& store, const std::string& account_id, std::string_view by) {
  auto snapshot = read_store(store);
  if (!snapshot.ok()) return;
  const Account* account = find_account(**snapshot, account_id);
  if (!account) return;
  store.side().ended_seats.with([&](auto& seats) { seats.insert(account_id); });
  const bool organization = account_organizations(**snapshot, *account).primary.has_value();
  log_event("seat_ended", {{"provider", provider_name(account->provider)}, {"by", by}, {"organization", organization}});
}

Error record_sign_in_ended(AccountStore& store, const std::string& account_id) {
  const int64_t now = store.clock().unix_now_secs();
  (void)record_usage_health(store, account_id, std::nullopt, "failed", now, now + 1800);
  return Error{kSignInEnded};
}

}  // namespace lanternwick
