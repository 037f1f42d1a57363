// The service's memory of credentials that providers refused: `ended_fingerprints` (account to
// the fingerprint of the credential whose sign-in was declared ended), `ended_tokens` (account to
// the SHA-256 of a refresh token the renewal found ended), `rejections` (account to the
// fingerprint and first time of a rejected credential) and a `generation` raised after every
// change of `ended_fingerprints`. A rejection of the same credential that lasts 60 seconds ends
// the sign-in; a new sign-in of the account is recognised by its other fingerprint. Memory only.
// Thread-safety: any thread. Each table has its own lock; no operation holds two at once or any
// across a credential read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/async_sync.h"
#include "core/log/event_log.h"
#include "core/records/credential.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kSignInEnded[] = "This account's sign-in has ended. Sign in to it again.";
inline constexpr int64_t kRejectionEndsAfter = 60;

struct Rejection {
  std::string fingerprint;
  int64_t first_rejected_at = 0;
};

class SeenCredentials {
 public:
  // True when the account's stored credential is the one whose sign-in was declared ended (and
  // its refresh token is not the one the renewal found ended).
  bool sign_in_marked_ended(AccountStore& store, const std::string& account_id);
  void clear_ended_mark(const std::string& account_id);
  void forget_rejected_credential(const std::string& account_id);
  // Notes a rejection at `now`; true (and the sign-in marked ended) once the same credential has
  // been rejected for 60 seconds.
  bool note_rejected_credential(const std::string& account_id, const Credential& credential, int64_t now);
  void mark_sign_in_ended(const std::string& account_id, const Credential& credential);
  void set_renewal_ended(const std::string& account_id, std::string refresh_hash);

  // The stored credential is one already refused: its refresh token is the one the renewal found
  // ended, or its fingerprint the one whose sign-in was declared ended.
  bool credential_already_refused(AccountStore& store, const std::string& account_id);

  bool is_ended(const std::string& account_id);
  // The accounts whose refresh token the renewal found refused, in id order; empty while that
  // table is poisoned.
  std::vector<std::string> renewal_refused_ids();
  std::optional<Rejection> rejection(const std::string& account_id);
  uint64_t generation() const { return generation_.load(); }

  // The accounts whose stored credential is one the provider refused (by its refresh token or as
  // a whole), in (account, tagged fingerprint) order; an account named by both tables may appear
  // twice. Reads credentials through the blocking bridge; a walk that read every credential is
  // kept until the tables or the store's credentials change.
  std::vector<std::string> collect_ended_sign_ins(AccountStore& store);
  // The last full list while nothing changed since; else a quick estimate that reads no
  // credential; the full list when there is none yet.
  std::vector<std::string> cached_ended_sign_ins(AccountStore& store);

  using Pair = std::pair<std::string, std::string>;  // account id, tagged fingerprint

 private:
  struct Verdict {
    std::vector<Pair> pairs;
    uint64_t credential_counter = 0;
    std::vector<std::string> list;
  };
  struct LastList {
    uint64_t generation = 0;
    std::vector<std::string> list;
  };
  std::vector<Pair> refusal_pairs();
  static bool keep_earlier(const std::optional<Verdict>& previous, const Pair& pair);
  // The cached list when it was made for these pairs and this credential counter; else none, with
  // the cached record (if any) as the previous verdict.
  std::optional<std::vector<std::string>> cached_verdict(const std::vector<Pair>& pairs, uint64_t counter,
                                                         std::optional<Verdict>& previous);

  Poisonable<std::map<std::string, std::string>> ended_fingerprints_;
  Poisonable<std::map<std::string, std::string>> ended_tokens_;
  Poisonable<std::map<std::string, Rejection>> rejections_;
  std::atomic<uint64_t> generation_{0};
  Poisonable<std::optional<Verdict>> result_cache_;
  Poisonable<std::optional<LastList>> last_list_;
};

// When a profile was last asked for, by key (Unix seconds): once per 600 seconds per key; emptied
// when it holds 257 entries. Memory only; any thread.
struct AttemptRules {
  bool when_poisoned = false;  // the answer of a poisoned table, which counts nothing
  // An attempt recorded later than `now` (the wall clock was set back) still holds the next one
  // back until 600 seconds after it; otherwise the age wraps as an unsigned number and lets it by.
  bool later_attempt_holds = false;
};

class ProfileAttempts {
 public:
  // True (and the attempt counted) when `key` may be tried at `now`: no attempt of it in the last
  // 600 seconds.
  bool try_attempt(const std::string& key, int64_t now, AttemptRules rules = {});

 private:
  friend struct ProfileAttemptsPoisoner;  // tests leave the table poisoned through it
  Poisonable<std::map<std::string, int64_t>> attempts_;
};

// Adds the account to the store's ended seats and logs "seat_ended" (provider, by, organization).
void record_seat_ended(AccountStore& store, const std::string& account_id, std::string_view by);
// Marks the account's usage failed for 1800 seconds and gives the ended-sign-in message.
Error record_sign_in_ended(AccountStore& store, const std::string& account_id);
// Records `outcome` as the account's latest check result in the store's side tables and logs
// "check_result" with it.
void save_account_check_result(AccountStore& store, const std::string& account_id, std::string_view outcome,
                               EventLog& log = process_event_log());

}  // namespace lanternwick
