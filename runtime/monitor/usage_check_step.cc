#include "runtime/monitor/usage_check_step.h"

#include "runtime/monitor/account_renewal.h"
#include "runtime/monitor/claude_renewal_engine.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
namespace msg = usage_check_message;

void emit(const UsageCheckServices& s, std::string_view name, std::initializer_list<EventField> fields) {
  if (s.fetch.log) {
    s.fetch.log->log(name, std::span<const EventField>(fields.begin(), fields.size()));
  } else {
    log_event(name, fields);
  }
}

bool is_text(const Result<Usage>& answer, std::string_view text) { return !answer.ok() && answer.error().message == text; }

Error failed_health_ended(AccountStore& store, const std::string& account_id) {
  return run_blocking([&] { return record_sign_in_ended(store, account_id); });
}

// What runs while holding the account's check lock: the holds, pacing and permits, the renewals and the check.
Task<Result<Usage>> locked_check(const UsageCheckRun& run, const UsageCheckServices& s,
                                 const std::optional<std::string>& provider) {
  AccountStore& store = *s.store;
  UsageGate& gate = *s.gate;
  const std::string& id = run.account_id;
  Clock& clock = store.clock();

  if (gate.has_usage_hold(id)) {
    const bool held = run_blocking([&] {
      auto credential = read_account_credential(store, id);
      return credential.ok() && gate.usage_hold_active_for(id, *credential, clock.unix_now_secs());
    });
    if (held) co_return Error{std::string(kUsageRateLimited)};
  }

  AsyncSemaphore::Permit permit;
  if (provider) {
    if (run.check_now && store.usage_mode() != UsageMode::timer) {
      if (auto refusal = gate.budget().pace(*provider, UsageCheckKind::requested, clock.unix_now_secs())) {
        emit(s, "usage_check", {{"outcome", "paced"}});
        co_return Error{*refusal};
      }
    }
    auto permits = gate.budget().permits(*provider);
    if (run.check_now) {
      permit = co_await permits->acquire();
    } else {
      auto free = permits->try_acquire();
      if (!free) co_return Error{std::string(kUsagePaced)};
      permit = std::move(*free);
    }
    if (gate.budget().lookup(*provider, clock.unix_now_secs())) {
      emit(s, "usage_check", {{"outcome", "provider_held"}});
      co_return Error{std::string(kUsageRateLimited)};
    }
  }

  // A check the person asked for on a credential already declared ended: try it once more as is.
  if (run.check_now && run_blocking([&] { return s.seen->sign_in_marked_ended(store, id); })) {
    RenewalRequest slot;
    auto answer = co_await check_account_usage(id, store, gate, slot, s.fetch);
    if (is_text(answer, msg::kProviderHeld)) co_return answer;
    if (is_text(answer, msg::kRejected)) co_return failed_health_ended(store, id);
    s.seen->clear_ended_mark(id);
    co_return answer;
  }

  if (co_await s.engine->run_usage_renewal(id, false) == RenewalVerdict::ended) {
    co_return failed_health_ended(store, id);
  }
  if (run_blocking([&] { return s.seen->credential_already_refused(store, id); })) {
    co_return failed_health_ended(store, id);
  }
  RenewalRequest slot;
  auto answer = co_await check_account_usage(id, store, gate, slot, s.fetch);
  if (is_text(answer, msg::kProviderHeld)) co_return answer;
  if (!is_text(answer, msg::kRejected)) {
    s.seen->forget_rejected_credential(id);
    co_return answer;
  }

  const RenewalVerdict verdict = co_await s.engine->run_usage_renewal(id, true);
  if (verdict == RenewalVerdict::ended) co_return failed_health_ended(store, id);
  if (verdict == RenewalVerdict::renewed) {
    RenewalRequest again;
    auto second = co_await check_account_usage(id, store, gate, again, s.fetch);
    if (again.credential) {
      s.seen->mark_sign_in_ended(id, *again.credential);
      run_blocking([&] { record_seat_ended(store, id, "usage"); });
      co_return failed_health_ended(store, id);
    }
    co_return second;
  }
  // While the person's own Codex is signed in to the account it may renew the sign-in itself, and
  // the stored credential's rejection then proves no end: a busy account keeps its sign-in.
  if (slot.credential && slot.provider == Provider::codex && !is_account_in_cli(store, id)) {
    if (s.seen->note_rejected_credential(id, *slot.credential, clock.unix_now_secs())) {
      co_return run_blocking([&] {
        record_seat_ended(store, id, "usage");
        return record_sign_in_ended(store, id);
      });
    }
    co_return answer;
  }
  s.seen->forget_rejected_credential(id);
  co_return answer;
}

// The check lock and the sharing of a finished answer.
Task<Result<Usage>> shared_check(const UsageCheckRun& run, const UsageCheckServices& s,
                                 const std::optional<std::string>& provider, uint64_t counter) {
  auto lock = s.gate->check_lock(run.account_id);
  const uint64_t noted = lock->completed.load();
#ifdef LANTERNWICK_TEST_HOOKS
  // Test builds only: a check that finds another one running for the account says so with
  // "test_usage_check_waiting", once it has noted what it may share, so a test can hold the
  // running check's answer until the second check waits for it.
  if (lock->mutex.locked()) emit(s, "test_usage_check_waiting", {});
#endif
  auto guard = co_await lock->mutex.lock();
  if (lock->completed.load() != noted && lock->shared && lock->shared->counter == counter) {
    co_return lock->shared->result;
  }
  auto answer = co_await locked_check(run, s, provider);
  // A check the deadline abandoned shares nothing: a later check of the account asks again.
  const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return answer;
  lock->shared = SharedCheck{counter, answer};
  lock->completed.fetch_add(1);
  co_return answer;
}

}  // namespace

Task<void> learn_account_identity(const std::string& account_id, const UsageCheckServices& s) {
  if (!s.attempts) co_return;
  auto snapshot = read_store(*s.store);
  if (!snapshot.ok()) co_return;
  const Account* account = find_account(**snapshot, account_id);
  if (!account || account->provider != Provider::claude || account->kind != AccountKind::oauth || !account->enabled ||
      (account->external_identity && account->external_identity->account_id)) {
    co_return;
  }
  const int64_t now = s.store->clock().unix_now_secs();
  if (!s.attempts->try_attempt(account_id, now)) co_return;
  auto credential = run_blocking([&] { return read_account_credential(*s.store, account_id); });
  if (!credential.ok()) co_return;
  if (credential->access_token.empty() || (credential->expires_at && *credential->expires_at <= now)) {
    emit(s, "identity_learned", {{"outcome", "expired"}});
    co_return;
  }
  auto identity = co_await s.engine->fetch_profile_identity(credential->access_token);
  std::string outcome = "unanswered";
  if (identity) {
    auto stored = run_blocking([&] { return set_account_identity(*s.store, account_id, *identity); });
    outcome = !stored.ok() ? "invalid" : (*stored ? "stored" : "held");
  }
  emit(s, "identity_learned", {{"outcome", outcome}});
}

Task<Result<Usage>> run_usage_check(UsageCheckRun run, UsageCheckServices s) {
  std::optional<std::string> provider;
  bool enabled = true;
  {
    auto snapshot = read_store(*s.store);
    if (!snapshot.ok()) co_return snapshot.error();
    if (const Account* account = find_account(**snapshot, run.account_id)) {
      enabled = account->enabled;
      provider = std::string(provider_name(account->provider));
    }
  }
  if (!enabled) {
    emit(s, "usage_check", {{"outcome", "disabled"}});
    co_return Error{"Account is disabled"};
  }
  if (provider && s.gate->budget().lookup(*provider, s.store->clock().unix_now_secs())) {
    emit(s, "usage_check", {{"outcome", "provider_held"}});
    co_return Error{std::string(kUsageRateLimited)};
  }

  // The identity first: the renewal of the sign-in before the check needs it.
  if (run.learn) {
    co_await learn_account_identity(run.account_id, s);
    co_await s.engine->learn_profile(run.account_id);
  }

  const uint64_t counter = s.store->change_counter();
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, s.deadline);
  auto raced = co_await (shared_check(run, s, provider, counter) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return Error{msg::kUnavailable};
  auto answer = std::get<0>(std::move(raced));
  if (is_text(answer, msg::kProviderHeld)) co_return Error{std::string(kUsageRateLimited)};
  co_return answer;
}

UsageCheckServices usage_services(RuntimeState& runtime) {
  UsageCheckServices services;
  services.store = runtime.store();
  services.gate = runtime.usage_gate();
  services.seen = runtime.seen_credentials();
  services.engine = std::make_shared<ClaudeRenewalEngine>(
      renewal_services(runtime),
      &runtime.step_lock());
  services.attempts = runtime.profile_attempts();
  services.fetch.client = runtime.usage_client();
  return services;
}

Task<Result<Usage>> check_usage_now(std::string account_id, UsageCheckServices services) {
  const bool learn = services.attempts != nullptr;
  UsageCheckRun run{std::move(account_id), true, learn};
  co_return co_await run_usage_check(std::move(run), std::move(services));
}

}  // namespace lanternwick
