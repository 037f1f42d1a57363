#include "runtime/monitor/account_renewal.h"

#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "base/digest.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/credential_renewal.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "runtime/monitor/rotation_pass.h"
#include "runtime/monitor/token_refresh.h"
#include "runtime/state/external_hooks.h"
#include "runtime/state/renewed_sign_ins.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;

}  // namespace

EventLog& renewal_log(const RenewalServices& s) { return s.log ? *s.log : process_event_log(); }

void renewal_event(const RenewalServices& s, std::string_view name, std::initializer_list<EventField> fields) {
  renewal_log(s).log(name, std::span<const EventField>(fields.begin(), fields.size()));
}

namespace {

int64_t now_of(const RenewalServices& s) { return std::max<int64_t>(s.clock->unix_now_secs(), 0); }

const std::optional<std::string>& provider_account(const Account& account) {
  static const std::optional<std::string> kNone;
  return account.external_identity ? account.external_identity->account_id : kNone;
}

bool same_account_and_organization(const ExternalIdentity& a, const ExternalIdentity& b) {
  return a.account_id && b.account_id && *a.account_id == *b.account_id && a.organization_id == b.organization_id;
}

// What the plan decided.
struct Done {
  RenewalResult result;
};
struct Wait {
  std::string refresh_token;
};
struct Fail {
  RefreshFailure kind;
  std::string refresh_token;
};
struct Refresh {
  RefreshJob job;
};
using RenewalAction = std::variant<Done, Wait, Fail, Refresh>;

bool renewal_not_due(const RenewalServices& s, const std::string& account_id, bool force) {
  if (force) return false;
  auto credential = read_account_credential(*s.store, account_id);
  if (!credential.ok()) return false;
  if (credential->refresh_token) {
    auto table = s.context->refreshed_sign_ins->lock();
    if (table.poisoned() || table->contains(*credential->refresh_token)) return false;
  }
  if (s.context->credential_known_dead(*s.store, account_id)) return false;
  if (!credential->refresh_token || !credential->expires_at) return true;
  return *credential->expires_at - now_of(s) > kRenewalDueLead;
}

RenewalAction plan_renewal(const RenewalServices& s, const std::string& account_id, bool force) {
  auto snapshot = read_store(*s.store);
  if (!snapshot.ok()) return Done{RenewalResult::no_change};
  const Account* found = find_account(**snapshot, account_id);
  if (!found) return Done{RenewalResult::no_change};
  const Account account = *found;
  const int64_t now = now_of(s);
  if (auto seat = (*snapshot)->delegated.find(account_id); seat != (*snapshot)->delegated.end()) {
    if (seat->second.ended_at || now >= seat->second.lease_until) return Done{RenewalResult::no_change};
  }
  if (account.provider != Provider::claude || account.kind != AccountKind::oauth || !account.enabled) {
    return Done{RenewalResult::no_change};
  }
  auto credential = read_account_credential(*s.store, account_id);
  if (!credential.ok()) return Done{RenewalResult::no_change};
  if (auto adopted = adopt_refreshed_sign_in(*s.store, *s.context, account_id)) return Done{*adopted};
  if (!credential->refresh_token) return Done{RenewalResult::no_change};
  if (s.context->credential_known_dead(*s.store, account_id)) return Done{RenewalResult::sign_in_ended};
  const std::optional<std::string>& identity = provider_account(account);
  if (!identity) return Done{RenewalResult::no_change};
  {
    auto activating = s.context->activating_identities.lock();
    if (!activating.poisoned() && activating->contains(*identity)) return Done{RenewalResult::no_change};
  }
  if (!force && (!credential->expires_at || *credential->expires_at - now > kRenewalDueLead)) {
    return Done{RenewalResult::no_change};
  }
  {
    auto backoff = s.context->renewal_backoff.lock();
    if (!backoff.poisoned()) {
      if (auto it = backoff->find(account_id); it != backoff->end() && now < it->second.not_before) {
        return Done{RenewalResult::no_change};
      }
    }
  }
  if (native_seen_recently(*s.context, account, now)) return Done{RenewalResult::left_to_agent};
  if (own_sign_in_guard(s, account, *credential)) return Done{RenewalResult::left_to_agent};
  if (refresh_in_flight(*s.context, *credential->refresh_token)) return Wait{*credential->refresh_token};
  auto prepared = prepare_refresh(*s.context, *credential, now);
  if (auto* kind = std::get_if<RefreshFailure>(&prepared)) return Fail{*kind, *credential->refresh_token};
  return Refresh{std::move(std::get<RefreshJob>(prepared))};
}

RenewalResult apply_renewal_outcome(const RenewalServices& s, const std::string& account_id,
                                    const std::string& old_refresh_token, const RefreshOutcome& outcome) {
  const int64_t now = now_of(s);
  if (!outcome.success) {
    switch (outcome.failure) {
      case RefreshFailure::refused:
        if (s.context->record_refused_sign_in(*s.store, account_id, old_refresh_token)) {
          save_account_check_result(*s.store, account_id, "renewal", renewal_log(s));
          return RenewalResult::sign_in_ended;
        }
        return RenewalResult::no_change;
      case RefreshFailure::failed: {
        auto backoff = s.context->renewal_backoff.lock();
        if (!backoff.poisoned()) {
          auto it = backoff->find(account_id);
          const int64_t seconds = it == backoff->end() ? 60 : std::min<int64_t>(it->second.seconds * 2, 1800);
          (*backoff)[account_id] = Backoff{now + seconds, seconds};
        }
        return RenewalResult::failed;
      }
      case RefreshFailure::client_rejected:
        return RenewalResult::failed;
    }
  }
  {
    auto backoff = s.context->renewal_backoff.lock();
    if (!backoff.poisoned()) backoff->erase(account_id);
  }
  const RefreshedSignIn& renewed = *outcome.success;
  bool still_fits = true;
  if (auto stored = read_account_credential(*s.store, account_id); stored.ok() && stored->refresh_token) {
    still_fits = *stored->refresh_token == old_refresh_token || stored->refresh_token == renewed.credential.refresh_token;
  }
  renewal_event(s, "renewal", {{"outcome", "renewed"}});
  auto stored = store_renewed_sign_in(s, old_refresh_token, renewed, still_fits);
  if (!stored.ok()) return RenewalResult::failed;
  if (std::find(stored->begin(), stored->end(), account_id) != stored->end()) return RenewalResult::renewed;
  return s.context->credential_known_dead(*s.store, account_id) ? RenewalResult::sign_in_ended
                                                                 : RenewalResult::no_change;
}

// Polls the in-flight set until the token leaves it; false when the limit passed first.
Task<bool> wait_for_other_refresh(const RenewalServices& s, const std::string& refresh_token) {
  const auto deadline = std::chrono::steady_clock::now() + s.wait_limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto tokens = s.context->refreshing_tokens->lock();
      if (tokens.poisoned() || !tokens->contains(refresh_token)) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(s.wait_step);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

RenewalServices renewal_services(const RuntimeState& runtime) {
  RenewalServices s;
  s.store = runtime.store();
  s.context = runtime.renewal();
  s.own = runtime_external_sign_ins(&runtime, runtime.data_dir());
  s.clock = &s.store->clock();
  return s;
}

Task<RenewalResult> renew_account_sign_in(const RenewalServices& s, std::string account_id, std::string label,
                                          StepLock* gate, bool force) {
  if (run_blocking([&] { return renewal_not_due(s, account_id, force); })) co_return RenewalResult::no_change;
  std::optional<StepGuard> held;
  if (gate) held.emplace(co_await gate->acquire(label));
  RenewalAction action = run_blocking([&] { return plan_renewal(s, account_id, force); });
  if (held) held->mark("checks");

  RenewalResult result = RenewalResult::no_change;
  if (auto* done = std::get_if<Done>(&action)) {
    result = done->result;
  } else if (auto* wait = std::get_if<Wait>(&action)) {
    // Still holding the step lock: the other refresh's task takes none, and its token leaves the
    // in-flight set when that task ends, so the wait cannot block on this hold.
    if (s.on_stage) s.on_stage("waiting");
    const bool ended = co_await wait_for_other_refresh(s, wait->refresh_token);
    std::optional<RenewalResult> adopted;
    if (ended) {
      adopted = run_blocking([&]() -> std::optional<RenewalResult> {
        if (auto result = adopt_refreshed_sign_in(*s.store, *s.context, account_id)) return result;
        // The other refresh already stored its renewal for this account too.
        auto credential = read_account_credential(*s.store, account_id);
        if (credential.ok() && credential->refresh_token != wait->refresh_token) return RenewalResult::renewed;
        return std::nullopt;
      });
    }
    if (adopted) {
      result = *adopted;
    } else {
      RefreshOutcome failed;
      result = run_blocking([&] { return apply_renewal_outcome(s, account_id, wait->refresh_token, failed); });
    }
  } else if (auto* fail = std::get_if<Fail>(&action)) {
    RefreshOutcome failed;
    failed.failure = fail->kind;
    result = run_blocking([&] { return apply_renewal_outcome(s, account_id, fail->refresh_token, failed); });
  } else {
    Refresh& refresh = std::get<Refresh>(action);
    const std::string old_token = refresh.job.refresh_token;
    held.reset();
    RefreshOutcome outcome = co_await run_refresh_job(*s.context, std::move(refresh.job), *s.clock);
    if (gate) held.emplace(co_await gate->acquire(label));
    result = run_blocking([&] { return apply_renewal_outcome(s, account_id, old_token, outcome); });
    if (held) held->mark("store");
  }
  co_return result;
}

Task<RenewalResult> renew_account_now(const RenewalServices& s, std::string account_id, bool force) {
  std::string label = "renewal";
  co_return co_await renew_account_sign_in(s, std::move(account_id), std::move(label), nullptr, force);
}

Result<std::vector<std::string>> store_renewed_sign_in(const RenewalServices& s, const std::string& old_refresh_token,
                                                       const RefreshedSignIn& renewed, bool fallback) {
  return store_renewed_sign_in(*s.store, *s.context, old_refresh_token, renewed, fallback);
}

void store_waiting_renewals(const RenewalServices& s) {
  std::set<std::string> waiting;
  {
    auto table = s.context->refreshed_sign_ins->lock();
    if (table.poisoned()) return;
    for (const auto& [token, renewed] : *table) waiting.insert(token);
  }
  if (waiting.empty()) return;
  auto snapshot = read_store(*s.store);
  if (!snapshot.ok()) return;
  for (const Account& account : (*snapshot)->accounts) {
    if (account.provider != Provider::claude || account.kind != AccountKind::oauth) continue;
    auto credential = read_account_credential(*s.store, account.id);
    if (!credential.ok() || !credential->refresh_token || !waiting.contains(*credential->refresh_token)) continue;
    (void)adopt_refreshed_sign_in(*s.store, *s.context, account.id);
  }
}

LiveLookupAnswer find_account_credential(const RenewalServices& s, const std::optional<ExternalIdentity>& known,
                                         const Credential& live) {
  if (!live.refresh_token) return {};
  const std::string fingerprint = token_fingerprint(*live.refresh_token);
  {
    auto cache = s.context->identity_cache.lock();
    if (!cache.poisoned()) {
      if (auto it = cache->find(fingerprint); it != cache->end()) {
        const ExternalIdentity& cached = it->second;
        const std::optional<std::string> known_account = known ? known->account_id : std::nullopt;
        const std::optional<std::string> known_organization = known ? known->organization_id : std::nullopt;
        if (cached.account_id == known_account &&
            (!cached.organization_id || !known_organization || cached.organization_id == known_organization)) {
          return {LiveLookup::unchanged, std::nullopt};
        }
        return {LiveLookup::found, cached};
      }
    }
  }
  auto snapshot = read_store(*s.store);
  if (!snapshot.ok()) return {};
  // The accounts and every credential write: a renewal stored since makes the table stale.
  std::string accounts_print = std::to_string(s.store->credentials().write_generation->load());
  for (const Account& account : (*snapshot)->accounts) {
    accounts_print += account.id + '\xff' + std::string(provider_name(account.provider)) + '\xff' +
                      std::string(account_kind_name(account.kind)) + '\xff' + (account.enabled ? "1" : "0") +
                      provider_account(account).value_or("") + '\xff';
  }
  accounts_print = sha256_hex(accounts_print);
  std::optional<std::optional<std::string>> hit;
  {
    auto table = s.context->fingerprint_table.lock();
    if (!table.poisoned() && table->accounts_fingerprint == accounts_print && !table->map.empty()) {
      auto it = table->map.find(fingerprint);
      hit = it == table->map.end() ? std::optional<std::string>() : it->second;
    }
  }
  if (!hit) {
    std::map<std::string, std::optional<std::string>> map;
    bool complete = true;
    for (const Account& account : (*snapshot)->accounts) {
      if (account.provider != Provider::claude || account.kind != AccountKind::oauth) continue;
      auto credential = read_account_credential(*s.store, account.id);
      if (!credential.ok()) {
        if (credential.error().message != "Account not found") complete = false;
        continue;
      }
      if (!credential->refresh_token) continue;
      const std::string print = token_fingerprint(*credential->refresh_token);
      auto it = map.find(print);
      if (it == map.end()) {
        map[print] = account.id;
      } else if (it->second) {
        const Account* first = find_account(**snapshot, *it->second);
        if (!first || provider_account(*first) != provider_account(account)) it->second.reset();
      }
    }
    auto it = map.find(fingerprint);
    hit = it == map.end() ? std::optional<std::string>() : it->second;
    if (complete) {
      auto table = s.context->fingerprint_table.lock();
      if (!table.poisoned()) *table = RenewalContext::FingerprintTable{accounts_print, std::move(map)};
    }
  }
  if (!*hit) return {};
  const Account* account = find_account(**snapshot, **hit);
  if (!account) return {LiveLookup::found, std::nullopt};
  if (account->external_identity && known && account->external_identity->account_id &&
      account->external_identity->account_id == known->account_id &&
      account->external_identity->organization_id == known->organization_id) {
    return {LiveLookup::unchanged, std::nullopt};
  }
  return {LiveLookup::found, account->external_identity};
}

void note_own_sign_in(RenewalContext& context, const ExternalSignIn& own, int64_t now) {
  context.note_current_sign_in(own.identity, now);
  auto last = context.last_own_sign_in.lock();
  if (last.poisoned()) return;
  std::optional<std::string> print;
  if (own.credential.refresh_token) print = token_fingerprint(*own.credential.refresh_token);
  *last = LastOwnSignIn{own.identity, std::move(print)};
}

namespace {

void set_native_status(const RenewalServices& s, std::optional<std::string> word) {
  RenewalContext& context = *s.context;
  {
    auto status = context.native_status.lock();
    if (status.poisoned() || *status == word) return;
    *status = word;
  }
  if (!word) return;
  if (*word == "native_unreadable") {
    renewal_event(s, "renewal", {{"outcome", "skipped"}, {"reason", "native_unreadable"}});
  } else {
    renewal_event(s, "renewal", {{"native", *word}});
  }
}

}  // namespace

bool native_seen_recently(RenewalContext& context, const Account& account, int64_t now) {
  const std::optional<std::string>& identity = provider_account(account);
  if (!identity) return false;
  auto seen = context.native_seen_at.lock();
  if (seen.poisoned()) return false;
  auto it = seen->find(*identity);
  return it != seen->end() && now >= it->second && now - it->second < kNativeSeenRecent;
}

bool own_sign_in_guard(const RenewalServices& s, const Account& account, const Credential& stored) {
  if (s.own.clear_native_sign_in_cache) s.own.clear_native_sign_in_cache();
  if (!s.own.read_current_sign_in) return true;
  SignInReading own = s.own.read_current_sign_in(Provider::claude);
  if (own.ok()) {
    note_own_sign_in(*s.context, *own, now_of(s));
    set_native_status(s, std::nullopt);
    if (account.external_identity && same_account_and_organization(*account.external_identity, own->identity)) {
      return true;
    }
    return stored.refresh_token && own->credential.refresh_token && *stored.refresh_token == *own->credential.refresh_token;
  }
  const std::string& message = own.error().message;
  if (message.starts_with("No current ")) {
    set_native_status(s, std::nullopt);
    return false;
  }
  if (message != external_message::kKeychainLocked) {
    set_native_status(s, "native_unreadable");
    return true;
  }
  std::vector<ExternalIdentity> known;
  std::optional<LastOwnSignIn> last;
  {
    auto held = s.context->last_own_sign_in.lock();
    if (!held.poisoned()) last = *held;
  }
  if (last && last->identity) known.push_back(*last->identity);
  if (last && last->fingerprint) {
    auto cache = s.context->identity_cache.lock();
    if (!cache.poisoned()) {
      if (auto it = cache->find(*last->fingerprint); it != cache->end()) known.push_back(it->second);
    }
  }
  if (s.own.current_claude_identity) {
    if (auto identity = s.own.current_claude_identity(Provider::claude)) known.push_back(*identity);
  }
  if (known.empty()) {
    set_native_status(s, "native_unreadable");
    return true;
  }
  set_native_status(s, "native_locked_known");
  if (account.external_identity) {
    for (const ExternalIdentity& identity : known) {
      if (same_account_and_organization(*account.external_identity, identity)) return true;
    }
  }
  if (stored.refresh_token && last && last->fingerprint) return token_fingerprint(*stored.refresh_token) == *last->fingerprint;
  return false;
}

Task<void> learn_live_identity(const RenewalServices& s) {
  std::optional<ExternalSignIn> own;
  run_blocking([&] {
    if (!s.own.read_current_sign_in) return;
    SignInReading reading = s.own.read_current_sign_in(Provider::claude);
    if (reading.ok()) own = std::move(*reading);
  });
  if (!own || !own->credential.refresh_token) co_return;
  const std::string fingerprint = token_fingerprint(*own->credential.refresh_token);
  {
    auto cache = s.context->identity_cache.lock();
    if (!cache.poisoned() && cache->contains(fingerprint)) co_return;
  }
  const LiveLookupAnswer answer =
      run_blocking([&] { return find_account_credential(s, own->identity, own->credential); });
  if (answer.kind == LiveLookup::unchanged) co_return;
  const int64_t now = now_of(s);
  {
    auto attempt = s.context->identity_attempt.lock();
    if (!attempt.poisoned()) {
      if (*attempt && (*attempt)->first == fingerprint && now >= (*attempt)->second && now - (*attempt)->second < 60) {
        co_return;
      }
      *attempt = std::pair<std::string, int64_t>{fingerprint, now};
    }
  }
  std::string token = own->credential.access_token;
  auto identity = co_await fetch_claude_identity(*s.context, std::move(token));
  if (!identity) co_return;
  auto cache = s.context->identity_cache.lock();
  if (cache.poisoned()) co_return;
  if (cache->size() > 256) cache->clear();
  (*cache)[fingerprint] = *identity;
}

Task<std::string> learn_claude_profile(const RenewalServices& s, std::string account_id, bool force) {
  auto logged = [&](std::string word) {
    renewal_event(s, "native_profile_learned", {{"outcome", word}});
    return word;
  };
  struct Read {
    bool eligible = false;
    bool known = false;
    std::optional<Credential> credential;
    bool has_identity = false;
  };
  auto profile_known = [&] {
    auto learned = s.context->profile_learned.lock();
    return !learned.poisoned() && learned->contains(account_id);
  };
  // A profile learned before is answered without reading the credential.
  const Read read = run_blocking([&] {
    Read r;
    auto snapshot = read_store(*s.store);
    if (!snapshot.ok()) return r;
    const Account* account = find_account(**snapshot, account_id);
    if (!account || account->provider != Provider::claude || !account->enabled || account->kind != AccountKind::oauth) {
      return r;
    }
    r.eligible = true;
    if (!force && profile_known()) {
      r.known = true;
      return r;
    }
    r.has_identity = provider_account(*account).has_value();
    auto credential = read_account_credential(*s.store, account_id);
    if (credential.ok()) r.credential = std::move(*credential);
    return r;
  });
  if (!read.eligible) co_return "skipped";
  if (read.known) co_return "present";
  if (!read.credential) co_return "skipped";
  auto mark_known = [&] {
    auto learned = s.context->profile_learned.lock();
    if (learned.poisoned()) return;
    if (learned->size() > 512) learned->clear();
    learned->insert(account_id);
  };
  if (read.credential->native_context) {
    mark_known();
    co_return "present";
  }
  const int64_t now = now_of(s);
  // A poisoned attempts table holds no profile back: the fetch goes on without the ten-minute wait.
  // A clock set back does not let the next attempt through early.
  const AttemptRules rules{.when_poisoned = true, .later_attempt_holds = true};
  if (!force && !s.context->profile_attempts->try_attempt("native:" + account_id, now, rules)) co_return "skipped";
  if (read.credential->access_token.empty() || (read.credential->expires_at && *read.credential->expires_at <= now)) {
    co_return logged("expired");
  }
  std::string url;
  {
    auto endpoint = s.context->profile_endpoint.lock();
    if (!endpoint.poisoned()) url = *endpoint;
  }
  std::string token = read.credential->access_token;
  auto profile = co_await fetch_claude_profile(std::move(url), std::move(token));
  if (!profile) co_return logged("unanswered");
  std::optional<json::Value> context = profile_native_context(*profile);
  std::optional<ExternalIdentity> identity = profile_identity(*profile);
  const Result<bool> stored = run_blocking([&]() -> Result<bool> {
    if (!read.has_identity && identity) (void)set_account_identity(*s.store, account_id, *identity);
    if (!context) return Error{"invalid"};
    return learn_native_profile(*s.store, account_id, *context);
  });
  if (!stored.ok()) co_return logged("invalid");
  mark_known();
  co_return logged(*stored ? "stored" : "present");
}

}  // namespace lanternwick
