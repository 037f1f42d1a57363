#include "runtime/monitor/renewal_pass.h"

#include "async/blocking.h"
#include "base/digest.h"
#include "base/text.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/store_accounts.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "runtime/monitor/claude_document.h"
#include "runtime/monitor/token_refresh.h"

namespace lanternwick {
namespace {

int64_t now_of(const RenewalServices& s) { return std::max<int64_t>(s.clock->unix_now_secs(), 0); }

// The ids of the saved Claude accounts of `identity` (one per group, oldest first); none when the
// store cannot say.
std::optional<std::vector<std::string>> accounts_of_identity(AccountStore& store, const ExternalIdentity& identity) {
  auto saved = current_accounts_state(store, Provider::claude, identity);
  if (!saved.ok()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Account& account : *saved) ids.push_back(account.id);
  return ids;
}

SignInReading read_own(const RenewalServices& s, Provider provider) {
  if (s.own.read_current_sign_in) return s.own.read_current_sign_in(provider);
  return Error{std::string(external_message::kUnavailable)};
}

// Past the process-wide cache of own sign-in reads.
SignInReading read_own_fresh(const RenewalServices& s, Provider provider) {
  if (s.own.read_current_sign_in_fresh) return s.own.read_current_sign_in_fresh(provider);
  return read_own(s, provider);
}

SignInReading read_live(const RenewalServices& s) { return read_own_fresh(s, Provider::claude); }

// Under the Claude account lock: the document when it still holds the live tokens.
std::optional<std::string> read_document_holding(const RenewalServices& s, const Credential& live, bool& failed) {
  if (!s.own.open_claude_credential) {
    failed = true;
    return std::nullopt;
  }
  auto target = s.own.open_claude_credential();
  if (!target.ok()) {
    failed = true;
    return std::nullopt;
  }
  auto bytes = (*target)->read();
  if (!bytes.ok() || !*bytes) {
    failed = true;
    return std::nullopt;
  }
  if (!document_holds_tokens(document_tokens(**bytes), live.access_token, *live.refresh_token)) return std::nullopt;
  return **bytes;
}

// Under the Claude account lock, read again just before the write: written only while the file
// still holds the tokens that were refreshed. Claude Code may have renewed meanwhile; then its
// sign-in stays as it wrote it.
enum class WriteOutcome { written, changed, failed };
WriteOutcome write_document(const RenewalServices& s, const Credential& live, const Credential& renewed) {
  if (!s.own.open_claude_credential) return WriteOutcome::failed;
  auto target = s.own.open_claude_credential();
  if (!target.ok()) return WriteOutcome::failed;
  auto bytes = (*target)->read();
  if (!bytes.ok() || !*bytes) return WriteOutcome::failed;
  if (!document_holds_tokens(document_tokens(**bytes), live.access_token, *live.refresh_token)) {
    return WriteOutcome::changed;
  }
  auto rewritten = rewrite_claude_document(**bytes, renewed);
  if (!rewritten) return WriteOutcome::failed;
  return (*target)->write(*rewritten).ok() ? WriteOutcome::written : WriteOutcome::failed;
}

}  // namespace

Task<LiveOutcome> renew_live_sign_in(const RenewalServices& s, StepLock& gate) {
  const int64_t live_now = now_of(s);
  SignInReading reading = run_blocking([&] { return read_live(s); });
  if (!reading.ok() || !reading->credential.refresh_token) co_return LiveOutcome::nothing;
  const ExternalSignIn live = std::move(*reading);
  const std::string old_token = *live.credential.refresh_token;

  std::optional<RefreshedSignIn> renewed;
  {
    auto table = s.context->refreshed_sign_ins->lock();
    if (!table.poisoned()) {
      if (auto it = table->find(old_token); it != table->end()) renewed = it->second;
    }
  }
  const std::optional<std::vector<std::string>> found =
      run_blocking([&] { return accounts_of_identity(*s.store, live.identity); });
  if (!found) co_return LiveOutcome::nothing;
  const std::vector<std::string>& accounts = *found;
  if (!renewed) {
    if (!live.credential.expires_at || live_now - *live.credential.expires_at < kLiveAbandonedAfter) {
      co_return LiveOutcome::nothing;
    }
    if (accounts.empty()) co_return LiveOutcome::nothing;
    const LiveLookupAnswer owner =
        run_blocking([&] { return find_account_credential(s, live.identity, live.credential); });
    if (owner.kind != LiveLookup::unchanged) co_return LiveOutcome::nothing;
  }

  bool failed = false;
  auto document = run_blocking([&] { return read_document_holding(s, live.credential, failed); });
  if (failed) co_return LiveOutcome::failed;
  if (!document) co_return LiveOutcome::nothing;

  if (!renewed) {
    if (!rewrite_claude_document(*document, live.credential)) co_return LiveOutcome::failed;
    auto prepared = prepare_refresh(*s.context, live.credential, live_now);
    RefreshOutcome outcome;
    if (auto* job = std::get_if<RefreshJob>(&prepared)) {
      outcome = co_await run_refresh_job(*s.context, std::move(*job), *s.clock);
    } else {
      outcome.failure = std::get<RefreshFailure>(prepared);
    }
    if (!outcome.success && outcome.failure == RefreshFailure::refused) {
      std::string label = "live_renewal";
      auto guard = co_await gate.acquire(label);
      const bool marked = run_blocking([&] {
        std::vector<std::string> holders;
        for (const std::string& id : accounts) {
          auto stored = read_account_credential(*s.store, id);
          if (stored.ok() && stored->refresh_token == old_token) holders.push_back(id);
        }
        for (const std::string& id : holders) (void)s.context->record_refused_sign_in(*s.store, id, old_token);
        if (!holders.empty()) save_account_check_result(*s.store, holders.front(), "renewal", renewal_log(s));
        return !holders.empty();
      });
      co_return marked ? LiveOutcome::refused : LiveOutcome::nothing;
    }
    if (!outcome.success) co_return LiveOutcome::failed;
    renewed = std::move(outcome.success);
  }

  const WriteOutcome written = run_blocking([&] { return write_document(s, live.credential, renewed->credential); });
  const std::optional<std::string> provider_account =
      renewed->provider_account_id ? renewed->provider_account_id : live.identity.account_id;
  if (written != WriteOutcome::written) {
    std::string label = "live_renewal";
    auto guard = co_await gate.acquire(label);
    if (provider_account) {
      run_blocking([&] { (void)store_sign_in_for_identity(*s.store, *provider_account, renewed->credential); });
    }
    co_return written == WriteOutcome::changed ? LiveOutcome::nothing : LiveOutcome::failed;
  }
  if (renewed->credential.refresh_token && renewed->provider_account_id &&
      renewed->provider_account_id != live.identity.account_id) {
    auto cache = s.context->identity_cache.lock();
    if (!cache.poisoned()) {
      ExternalIdentity learned;
      learned.account_id = renewed->provider_account_id;
      (*cache)[token_fingerprint(*renewed->credential.refresh_token)] = learned;
    }
  }
  std::string label = "live_renewal";
  auto guard = co_await gate.acquire(label);
  run_blocking([&] {
    bool fallback = true;
    for (const std::string& id : accounts) {
      auto stored = read_account_credential(*s.store, id);
      if (!stored.ok() || !stored->refresh_token) continue;
      if (*stored->refresh_token != old_token && stored->refresh_token != renewed->credential.refresh_token) {
        fallback = false;
      }
    }
    (void)store_renewed_sign_in(s, old_token, *renewed, fallback);
  });
  co_return LiveOutcome::written;
}

namespace {

// Whether the agent's own sign-in replaces the stored one: it differs in a token, the expiry or
// the native context, and with another refresh token it expires no earlier.
bool own_sign_in_is_newer(const Credential& stored, const Credential& own) {
  const bool same_refresh = stored.refresh_token && own.refresh_token && *stored.refresh_token == *own.refresh_token;
  if (!same_refresh) {
    const int64_t stored_expiry = stored.expires_at.value_or(0);
    if (own.expires_at ? *own.expires_at < stored_expiry : stored_expiry >= 1) return false;
  }
  return stored.access_token != own.access_token || stored.refresh_token != own.refresh_token ||
         stored.id_token != own.id_token || stored.expires_at != own.expires_at ||
         stored.native_context != own.native_context;
}

// Keeps `live` as the store's live accounts. An account that was not live before (and only when
// there was a set before) and whose last usage check went fine is checked again at most
// `kNewlyLiveCheckAfter` seconds after it.
void keep_live_accounts(AccountStore& store, const std::set<std::string>& live) {
  std::vector<std::string> arrived;
  {
    auto held = store.in_cli().lock();
    if (held.poisoned() || *held == live) return;
    if (*held) {
      for (const std::string& id : live) {
        if (!(*held)->contains(id)) arrived.push_back(id);
      }
    }
    *held = live;
  }
  if (arrived.empty()) return;
  auto guard = lock_store_writes(store);
  if (!guard.ok()) return;
  Snapshot copy = clone_snapshot(guard->committed());
  bool changed = false;
  for (const std::string& id : arrived) {
    Account* account = find_account(copy, id);
    if (!account || !account->usage_health || account->usage_health->status != "ok") continue;
    UsageHealth& health = *account->usage_health;
    if (health.checked_at + kNewlyLiveCheckAfter < health.next_check_at) {
      health.next_check_at = health.checked_at + kNewlyLiveCheckAfter;
      changed = true;
    }
  }
  if (changed) (void)commit_snapshot(*guard, std::move(copy));
}

// What the pass learns of claude-swap before the step lock: whether it runs and switches by
// itself (kept as `claude_swap_flag`), and its backup, read while it runs, or when the backup's
// fingerprint moved or it ran at the last look. A failed read leaves the memo, so the next pass
// reads again.
SwapInput watch_claude_swap(const RenewalServices& s, RuntimeState& runtime, SwapMemo& memo, bool has_claude_oauth) {
  const SwapStatus flags = has_claude_oauth && s.own.claude_swap_status ? s.own.claude_swap_status() : SwapStatus{};
  const bool running = flags.running;
  runtime.claude_swap_flag().store(flags.auto_switching);
  const std::optional<std::string> fingerprint = has_claude_oauth ? swap_fingerprint_of(s) : std::nullopt;
  auto remember = [&] {
    memo.fingerprint = fingerprint;
    memo.running_seen = running;
  };
  const bool read = running || (fingerprint && (!memo.fingerprint || memo.fingerprint != fingerprint || memo.running_seen));
  if (!read) {
    remember();
    return {};
  }
  Result<SwapBackupReading> reading =
      s.own.read_claude_swap_backup ? s.own.read_claude_swap_backup() : Error{external_message::kSwapProfilesNotFound};
  if (!reading.ok()) return {running ? SwapInput::Kind::failed : SwapInput::Kind::nothing, {}, {}};
  if (running) {
    remember();
    return {SwapInput::Kind::whole, std::move(reading->sign_ins), std::move(reading->failed_emails)};
  }
  // A backup with failed entries is read again by the next pass.
  if (reading->failed == 0) remember();
  return {SwapInput::Kind::profiles, std::move(reading->sign_ins), {}};
}

}  // namespace

std::optional<std::string> swap_fingerprint_of(const RenewalServices& s) {
  if (!s.own.claude_swap_backup_fingerprint) return std::nullopt;
  const std::optional<SwapFingerprint> files = s.own.claude_swap_backup_fingerprint();
  if (!files) return std::nullopt;
  return sha256_hex(std::to_string(files->files) + ' ' + std::to_string(files->bytes) + ' ' + std::to_string(files->newest));
}

size_t apply_swap_profile_sign_ins(const RenewalServices& s, const std::vector<ExternalSignIn>& profiles,
                                   std::map<std::string, std::optional<std::string>>* identities) {
  size_t updated = 0;
  for (const ExternalSignIn& profile : profiles) {
    if (identities && profile.identity.account_id) (*identities)[*profile.identity.account_id] = profile.identity.email;
    if (find_account_credential(s, profile.identity, profile.credential).kind == LiveLookup::found) continue;
    auto saved = current_accounts_state(*s.store, Provider::claude, profile.identity);
    if (!saved.ok()) continue;
    for (const Account& account : *saved) {
      auto stored = read_account_credential(*s.store, account.id);
      if (!stored.ok() || stored->refresh_token == profile.credential.refresh_token) continue;
      if (!profile.credential.expires_at || *profile.credential.expires_at <= stored->expires_at.value_or(0)) continue;
      if (save_account_sign_in(*s.store, account, profile.credential, profile.identity).ok()) ++updated;
    }
  }
  return updated;
}

void apply_swap_profiles(const RenewalServices& s, SwapInput input) {
  if (input.kind == SwapInput::Kind::failed) return;
  std::set<std::string> activating;
  if (input.kind == SwapInput::Kind::whole) {
    std::map<std::string, std::optional<std::string>> identities;
    (void)apply_swap_profile_sign_ins(s, input.profiles, &identities);
    std::set<std::string> failed_emails;
    for (const std::string& email : input.failed_emails) failed_emails.insert(ascii_lower(email));
    for (const auto& [account_id, email] : identities) {
      if (email && failed_emails.contains(ascii_lower(*email))) activating.insert(account_id);
    }
  } else if (input.kind == SwapInput::Kind::profiles) {
    (void)apply_swap_profile_sign_ins(s, input.profiles, nullptr);
  }
  {
    auto held = s.context->activating_identities.lock();
    if (!held.poisoned()) *held = std::move(activating);
  }
  if (input.kind == SwapInput::Kind::nothing) return;
  // The profiles of this read guard activation from now on; a read made while claude-swap runs
  // keeps the accounts of the profiles it could not read.
  s.context->claude_swap_merge.store(input.kind == SwapInput::Kind::whole);
  s.context->update_claude_swap_cache(
      {SwapCacheUpdate::Form::rebuild, std::move(input.profiles), std::move(input.failed_emails)});
}

std::set<std::string> sync_own_sign_ins(const RenewalServices& s, const OwnSignInReader& read, bool adopt,
                                        const std::optional<std::set<std::string>>& only) {
  std::set<std::string> newer;
  auto snapshot = read_store(*s.store);
  if (!snapshot.ok()) return newer;
  std::set<std::string> live;
  for (Provider provider : {Provider::claude, Provider::codex}) {
    std::vector<Account> candidates;
    for (const Account& account : (*snapshot)->accounts) {
      if (account.provider == provider && account.kind == AccountKind::oauth && account.external_identity) {
        candidates.push_back(account);
      }
    }
    if (candidates.empty()) continue;
    SignInReading own = read(provider);
    if (!own.ok()) continue;
    std::vector<Account> live_here;
    for (Account& candidate : candidates) {
      auto holder = find_account_by_identity(*s.store, provider, candidate.pool, own->identity);
      if (!holder.ok() || !*holder || (*holder)->id != candidate.id) continue;
      live.insert(candidate.id);
      live_here.push_back(std::move(candidate));
    }
    if (provider == Provider::claude) {
      note_own_sign_in(*s.context, *own, now_of(s));
      if (find_account_credential(s, own->identity, own->credential).kind != LiveLookup::unchanged) continue;
    }
    for (const Account& candidate : live_here) {
      if (adopt && only && !only->contains(candidate.id)) continue;
      auto stored = read_account_credential(*s.store, candidate.id);
      if (!stored.ok() || !own_sign_in_is_newer(*stored, own->credential)) continue;
      newer.insert(candidate.id);
      if (adopt) (void)save_account_sign_in(*s.store, candidate, own->credential, own->identity);
    }
  }
  if (adopt) keep_live_accounts(*s.store, live);
  return newer;
}

Task<void> renew_sign_ins(const RenewalServices& s, RuntimeState& runtime, SwapMemo& memo, bool has_claude_oauth) {
  if (has_claude_oauth) co_await learn_live_identity(s);
  SwapInput swap = run_blocking([&] { return watch_claude_swap(s, runtime, memo, has_claude_oauth); });
  // One read of each own sign-in for the run (a failure is answered again); Claude Code's only
  // when a saved account could be its, otherwise it is read when asked.
  std::map<Provider, SignInReading> copies;
  run_blocking([&] {
    if (has_claude_oauth) copies.emplace(Provider::claude, read_own(s, Provider::claude));
    copies.emplace(Provider::codex, read_own(s, Provider::codex));
  });
  const OwnSignInReader cached = [&](Provider provider) -> SignInReading {
    auto it = copies.find(provider);
    return it != copies.end() ? it->second : read_own(s, provider);
  };
  const OwnSignInReader fresh = [&](Provider provider) { return read_own_fresh(s, provider); };

  LiveOutcome outcome = LiveOutcome::nothing;
  if (has_claude_oauth) outcome = co_await renew_live_sign_in(s, runtime.step_lock());
  const bool live_changed = outcome != LiveOutcome::nothing;
  // Which accounts the agents renewed by themselves is found without the step lock; inside it only
  // those may be taken over. After a renewal of the live sign-in, what is read afresh decides.
  std::optional<std::set<std::string>> found;
  if (!live_changed) found = run_blocking([&] { return sync_own_sign_ins(s, cached, false, std::nullopt); });

  std::string label = "source_sync";
  auto guard = co_await runtime.step_lock().acquire(label);
  run_blocking([&] { apply_swap_profiles(s, std::move(swap)); });
  guard.mark("swap");
  run_blocking([&] { (void)sync_own_sign_ins(s, live_changed ? fresh : cached, true, found); });
  guard.mark("sync");
  if (live_changed && s.own.clear_native_sign_in_cache) s.own.clear_native_sign_in_cache();
  runtime.forget_current_accounts();
}

Task<void> monitor_renewal_step(const RenewalServices& s, StepLock& gate) {
  co_await learn_live_identity(s);
  const LiveOutcome outcome = co_await renew_live_sign_in(s, gate);
  if (outcome != LiveOutcome::nothing && s.own.clear_native_sign_in_cache) s.own.clear_native_sign_in_cache();
}

}  // namespace lanternwick
