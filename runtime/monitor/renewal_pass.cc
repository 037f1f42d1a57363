#include "runtime/monitor/renewal_pass.h"

#include "async/blocking.h"
#include "base/digest.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/log/event_log.h"
#include "runtime/monitor/claude_document.h"
#include "runtime/monitor/token_refresh.h"

namespace lanternwick {
namespace {

int64_t now_of(const RenewalServices& s) { return std::max<int64_t>(s.clock->unix_now_secs(), 0); }

// The saved Claude OAuth accounts of a provider account id, in store order.
std::vector<std::string> accounts_of_identity(AccountStore& store, const std::optional<std::string>& account_id) {
  std::vector<std::string> ids;
  if (!account_id) return ids;
  auto snapshot = read_store(store);
  if (!snapshot.ok()) return ids;
  for (const Account& account : (*snapshot)->accounts) {
    if (account.provider == Provider::claude && account.kind == AccountKind::oauth && account.external_identity &&
        account.external_identity->account_id == account_id) {
      ids.push_back(account.id);
    }
  }
  return ids;
}

SignInReading read_live(const RenewalServices& s) {
  if (s.own.read_current_sign_in_fresh) return s.own.read_current_sign_in_fresh(Provider::claude);
  if (s.own.read_current_sign_in) return s.own.read_current_sign_in(Provider::claude);
  return Error{std::string(external_message::kUnavailable)};
}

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
  const std::vector<std::string> accounts =
      run_blocking([&] { return accounts_of_identity(*s.store, live.identity.account_id); });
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
        for (const std::string& id : holders) s.context->record_refused_refresh(id, old_token);
        if (!holders.empty()) (void)record_sign_in_ended(*s.store, holders.front());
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
  renewal_event(s, "renewal", {{"outcome", "renewed"}, {"source", "claude_code"}});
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

std::vector<std::string> sync_own_sign_ins(const RenewalServices& s) {
  std::vector<std::string> taken;
  auto snapshot = read_store(*s.store);
  if (!snapshot.ok() || !s.own.read_current_sign_in) return taken;
  for (Provider provider : {Provider::claude, Provider::codex}) {
    std::vector<Account> candidates;
    for (const Account& account : (*snapshot)->accounts) {
      if (account.provider == provider && account.kind == AccountKind::oauth && account.external_identity) {
        candidates.push_back(account);
      }
    }
    if (candidates.empty()) continue;
    SignInReading own = s.own.read_current_sign_in(provider);
    if (!own.ok()) continue;
    if (provider == Provider::claude) {
      note_own_sign_in(*s.context, *own, now_of(s));
      if (find_account_credential(s, own->identity, own->credential).kind != LiveLookup::unchanged) continue;
    }
    for (const Account& candidate : candidates) {
      auto holder = find_account_by_identity(*s.store, provider, candidate.pool, own->identity);
      if (!holder.ok() || !*holder || (*holder)->id != candidate.id) continue;
      auto guard = lock_credential_writes(*s.store);
      if (!guard.ok()) return taken;
      // Read again under the credential lock: a renewal stored meanwhile is not overwritten.
      auto stored = timed_read(s.store->credentials(), candidate.id);
      if (!stored.ok() || *stored == own->credential) continue;
      if (stored->refresh_token == own->credential.refresh_token && stored->refresh_token) {
        // The same sign-in with other details: nothing the agent renewed.
        if (stored->expires_at.value_or(0) >= own->credential.expires_at.value_or(0)) continue;
      }
      const int64_t stored_expiry = stored->expires_at.value_or(0);
      const bool newer = own->credential.expires_at ? *own->credential.expires_at >= stored_expiry : stored_expiry < 1;
      if (!newer) continue;
      if (!store_credential(s.store->credentials(), candidate.id, own->credential).ok()) continue;
      s.store->raise_change_counter();
      taken.push_back(candidate.id);
    }
  }
  return taken;
}

Task<void> renew_sign_ins(const RenewalServices& s, StepLock& gate, bool has_claude_oauth) {
  LiveOutcome outcome = LiveOutcome::nothing;
  if (has_claude_oauth) outcome = co_await renew_live_sign_in(s, gate);
  if (outcome != LiveOutcome::nothing && s.own.clear_native_sign_in_cache) s.own.clear_native_sign_in_cache();
  bool any = false;
  if (auto snapshot = read_store(*s.store); snapshot.ok()) {
    for (const Account& account : (*snapshot)->accounts) {
      any = any || (account.kind == AccountKind::oauth && account.external_identity);
    }
  }
  if (!any) co_return;  // no saved account an agent's own sign-in could belong to
  std::string label = "source_sync";
  auto guard = co_await gate.acquire(label);
  run_blocking([&] { (void)sync_own_sign_ins(s); });
  guard.mark("sync");
}

}  // namespace lanternwick
