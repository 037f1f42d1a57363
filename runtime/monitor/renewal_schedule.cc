#include "runtime/monitor/renewal_schedule.h"

#include <algorithm>

#include "async/blocking.h"
#include "base/digest.h"
#include "core/accounts/account_credentials.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

void put_u64(std::string& bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_text(std::string& bytes, std::string_view text) {
  bytes.append(text);
  bytes.push_back('\xFF');
}

// Changes whenever the list could come out differently: an account's id, provider, kind,
// enabled flag or identity, any write of a stored sign-in, or a change of the refused sign-ins.
uint64_t schedule_fingerprint(const Snapshot& snapshot, const AccountStore& store, uint64_t refused_generation) {
  std::string bytes;
  put_u64(bytes, store.credentials().write_generation->load());
  put_u64(bytes, refused_generation);
  for (const Account& account : snapshot.accounts) {
    put_text(bytes, account.id);
    put_text(bytes, provider_name(account.provider));
    put_text(bytes, account_kind_name(account.kind));
    bytes.push_back(account.enabled ? '\1' : '\0');
    if (const auto& identity = account.external_identity) {
      put_text(bytes, identity->account_id.value_or(""));
      put_text(bytes, identity->organization_id.value_or(""));
      put_text(bytes, identity->email.value_or(""));
    }
    bytes.push_back('\xFF');
  }
  const Sha256Digest digest = sha256(bytes);
  uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out = (out << 8) | digest[static_cast<size_t>(i)];
  return out;
}

void rebuild(RenewalSchedule& schedule, const Snapshot& snapshot, AccountStore& store, SeenCredentials& seen,
             uint64_t fingerprint) {
  const std::vector<std::string> refused = seen.collect_ended_sign_ins(store);
  bool all_read = true;
  std::vector<std::pair<std::string, int64_t>> due;
  for (const Account& account : snapshot.accounts) {
    if (account.provider != Provider::claude || account.kind != AccountKind::oauth || !account.enabled) continue;
    if (std::find(refused.begin(), refused.end(), account.id) != refused.end()) continue;
    auto credential = read_account_credential(store, account.id);
    if (!credential.ok()) {
      auto now_stored = read_store(store);
      if (now_stored.ok() && !find_account(**now_stored, account.id)) continue;  // removed meanwhile
      all_read = false;
      auto old = std::find_if(schedule.due.begin(), schedule.due.end(),
                              [&](const auto& entry) { return entry.first == account.id; });
      if (old != schedule.due.end()) due.push_back(*old);
      continue;
    }
    if (credential->expires_at && credential->refresh_token) {
      due.emplace_back(account.id, *credential->expires_at - kRenewalLead);
    }
  }
  schedule.due = std::move(due);
  schedule.complete = all_read;
  schedule.fingerprint = fingerprint;
}

}  // namespace

Task<bool> renew_scheduled_sign_ins(PassContext& pass) {
  AccountStore& store = *pass.runtime.store();
  auto snapshot = read_store(store);
  if (!snapshot.ok()) co_return true;
  RenewalSchedule& schedule = pass.state.renewal_schedule;
  SeenCredentials& seen = *pass.runtime.seen_credentials();
  const uint64_t fingerprint = schedule_fingerprint(**snapshot, store, seen.generation());
  if (!schedule.complete || fingerprint != schedule.fingerprint) {
    run_blocking([&] { rebuild(schedule, **snapshot, store, seen, fingerprint); });
  }

  const int64_t now = pass.now_secs();
  int renewed = 0;
  const auto walk = schedule.due;
  for (const auto& entry : walk) {
    const std::string& id = entry.first;
    if (renewed >= kRenewalsPerPass) break;
    if (now < entry.second) continue;
    auto backoff = schedule.backoff.find(id);
    if (backoff != schedule.backoff.end() && backoff->second > now) continue;
    const RenewalVerdict verdict = co_await pass.engine->renew_scheduled_sign_in(id);
    if (verdict == RenewalVerdict::ended) {
      std::erase_if(schedule.due, [&](const auto& entry) { return entry.first == id; });
      schedule.backoff.erase(id);
    } else if (verdict == RenewalVerdict::renewed) {
      ++renewed;
      schedule.backoff.erase(id);
    } else {
      schedule.backoff[id] = now + kRenewalRetry;
    }
  }
  co_return true;
}

}  // namespace lanternwick
