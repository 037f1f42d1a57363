#include "runtime/state/seen_credentials.h"

#include <algorithm>
#include <set>

#include "async/blocking.h"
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
    auto ended = ended_fingerprints_.lock();
    if (ended.poisoned()) return false;
    auto it = ended->find(account_id);
    if (it == ended->end()) return false;
    fingerprint = it->second;
  }
  std::optional<std::string> refresh_hash;
  {
    auto renewal = ended_tokens_.lock();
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
    auto ended = ended_fingerprints_.lock();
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
    auto ended = ended_fingerprints_.lock();
    if (!ended.poisoned()) (*ended)[account_id] = credential_fingerprint(credential);
  }
  generation_.fetch_add(1);
}

void SeenCredentials::set_renewal_ended(const std::string& account_id, std::string refresh_hash) {
  {
    auto renewal = ended_tokens_.lock();
    if (renewal.poisoned()) return;
    (*renewal)[account_id] = std::move(refresh_hash);
  }
  generation_.fetch_add(1);
}

std::vector<std::string> SeenCredentials::renewal_refused_ids() {
  std::vector<std::string> ids;
  auto renewal = ended_tokens_.lock();
  if (renewal.poisoned()) return ids;
  for (const auto& [id, hash] : *renewal) ids.push_back(id);
  return ids;
}

namespace {
constexpr std::string_view kCredentialTag = "credential:";
}  // namespace

std::vector<SeenCredentials::Pair> SeenCredentials::refusal_pairs() {
  std::vector<Pair> pairs;
  {
    auto renewal = ended_tokens_.lock();
    if (!renewal.poisoned()) {
      for (const auto& [id, hash] : *renewal) pairs.emplace_back(id, hash);
    }
  }
  {
    auto ended = ended_fingerprints_.lock();
    if (!ended.poisoned()) {
      for (const auto& [id, fingerprint] : *ended) pairs.emplace_back(id, std::string(kCredentialTag) + fingerprint);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

bool SeenCredentials::keep_earlier(const std::optional<Verdict>& previous, const Pair& pair) {
  if (!previous || previous->pairs.empty()) return true;
  if (std::find(previous->pairs.begin(), previous->pairs.end(), pair) == previous->pairs.end()) return true;
  return std::find(previous->list.begin(), previous->list.end(), pair.first) != previous->list.end();
}

std::optional<std::vector<std::string>> SeenCredentials::cached_verdict(const std::vector<Pair>& pairs,
                                                                       uint64_t counter,
                                                                       std::optional<Verdict>& previous) {
  auto cache = result_cache_.lock();
  if (cache.poisoned() || !*cache) return std::nullopt;
  if ((*cache)->credential_counter == counter && (*cache)->pairs == pairs) return (*cache)->list;
  previous = **cache;
  return std::nullopt;
}

std::vector<std::string> SeenCredentials::collect_ended_sign_ins(AccountStore& store) {
  const uint64_t generation = generation_.load();
  const std::vector<Pair> pairs = refusal_pairs();
  std::vector<std::string> list;
  if (!pairs.empty()) {
    const uint64_t counter = store.credentials().write_generation->load();
    std::optional<Verdict> previous;
    if (auto cached = cached_verdict(pairs, counter, previous)) {
      list = std::move(*cached);
    } else {
      bool complete = true;
      run_blocking([&] {
        for (const Pair& pair : pairs) {
          auto credential = read_account_credential(store, pair.first);
          bool include = false;
          if (!credential.ok()) {
            if (credential.error().message == "Account not found") continue;
            complete = false;
            include = keep_earlier(previous, pair);
          } else if (pair.second.starts_with(kCredentialTag)) {
            include = credential_fingerprint(*credential) == pair.second.substr(kCredentialTag.size());
          } else {
            include = credential->refresh_token && sha256_hex(*credential->refresh_token) == pair.second;
          }
          if (include) list.push_back(pair.first);
        }
      });
      if (complete && store.credentials().write_generation->load() == counter) {
        auto cache = result_cache_.lock();
        if (!cache.poisoned()) *cache = Verdict{pairs, counter, list};
      }
    }
  }
  auto last = last_list_.lock();
  if (!last.poisoned()) *last = LastList{generation, list};
  return list;
}

std::vector<std::string> SeenCredentials::cached_ended_sign_ins(AccountStore& store) {
  std::optional<LastList> last;
  {
    auto locked = last_list_.lock();
    if (!locked.poisoned()) last = *locked;
  }
  if (!last) return collect_ended_sign_ins(store);
  if (last->generation == generation_.load()) return last->list;

  // Stale: estimate without reading any credential.
  const std::vector<Pair> pairs = refusal_pairs();
  if (pairs.empty()) return {};
  std::optional<Verdict> previous;
  if (auto cached = cached_verdict(pairs, store.credentials().write_generation->load(), previous)) return *cached;
  std::optional<std::set<std::string>> ids;
  if (auto snapshot = read_store(store); snapshot.ok()) {
    ids.emplace();
    for (const Account& account : (*snapshot)->accounts) ids->insert(account.id);
  }
  std::vector<std::string> list;
  for (const Pair& pair : pairs) {
    if (ids && !ids->contains(pair.first)) continue;
    if (keep_earlier(previous, pair)) list.push_back(pair.first);
  }
  return list;
}

bool SeenCredentials::credential_already_refused(AccountStore& store, const std::string& account_id) {
  std::optional<std::string> fingerprint;
  std::optional<std::string> refresh_hash;
  {
    auto ended = ended_fingerprints_.lock();
    if (!ended.poisoned()) {
      if (auto it = ended->find(account_id); it != ended->end()) fingerprint = it->second;
    }
  }
  {
    auto renewal = ended_tokens_.lock();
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

bool ProfileAttempts::try_attempt(const std::string& key, int64_t now, AttemptRules rules) {
  auto attempts = attempts_.lock();
  if (attempts.poisoned()) return rules.when_poisoned;
  if (auto it = attempts->find(key); it != attempts->end()) {
    const bool recent = rules.later_attempt_holds
                            ? now - it->second < 600
                            : static_cast<uint64_t>(now) - static_cast<uint64_t>(it->second) < 600;
    if (recent) return false;
  }
  if (attempts->size() >= 257) attempts->clear();
  (*attempts)[key] = now;
  return true;
}

bool SeenCredentials::is_ended(const std::string& account_id) {
  auto ended = ended_fingerprints_.lock();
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
  store.side().ended_seats.change([&](auto& seats) { seats.insert(account_id); });
  const AccountOrganizations organizations = account_organizations(**snapshot, *account);
  const bool organization = organizations.primary.has_value() || !organizations.extras.empty();
  log_event("seat_ended", {{"provider", provider_name(account->provider)}, {"by", by}, {"organization", organization}});
}

void save_account_check_result(AccountStore& store, const std::string& account_id, std::string_view outcome,
                               EventLog& log) {
  store.side().check_results.change([&](auto& results) { results[account_id] = std::string(outcome); });
  const EventField fields[] = {{"outcome", outcome}};
  log.log("check_result", fields);
}

Error record_sign_in_ended(AccountStore& store, const std::string& account_id) {
  const int64_t now = store.clock().unix_now_secs();
  (void)record_usage_health(store, account_id, std::nullopt, "failed", now, now + 1800);
  return Error{kSignInEnded};
}

}  // namespace lanternwick
