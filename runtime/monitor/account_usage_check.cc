#include "runtime/monitor/account_usage_check.h"

#include <algorithm>

#include "async/blocking.h"
#include "base/json/json_reader.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/limits/rate_limit_evidence.h"
#include "core/limits/usage_check_outcome.h"
#include "core/rules/group_table.h"
#include "core/usage/usage_observations.h"
#include "proxy/proxy_answers.h"
#include "proxy/proxy_server.h"

namespace lanternwick {
namespace {

namespace msg = usage_check_message;

constexpr int64_t kFirstBackoff = 180;
constexpr int64_t kLongestBackoff = 1800;
constexpr int64_t kRateLimitWait = 900;

struct FetchError {
  UsageCheckFailure check;  // the message, the failing code's own word, the provider's status
  bool answered = false;    // the provider answered (a rate limit or not)
  bool rate_limited = false;
  std::optional<int64_t> retry_seconds;
};

FetchError failure(std::string_view message, std::optional<std::string> word = std::nullopt) {
  FetchError error;
  error.check = usage_check_error(message);
  error.check.word = std::move(word);
  return error;
}

FetchError answered(std::string_view message, std::optional<uint16_t> status = std::nullopt) {
  FetchError error = failure(message);
  error.answered = true;
  error.check.status = status;
  return error;
}

void emit(EventLog* log, std::string_view name, std::initializer_list<EventField> fields) {
  if (log) {
    log->log(name, std::span<const EventField>(fields.begin(), fields.size()));
  } else {
    log_event(name, fields);
  }
}

}  // namespace

ClientRequest usage_request(const Account& account, const Credential& credential, const EnvLookup& environment) {
  ClientRequest request;
  request.method = "GET";
  if (account.provider == Provider::claude) {
    request.url = endpoint_base(kClaudeEndpoint, kDefaultClaudeBase, environment) + "/api/oauth/usage";
    request.headers.add("anthropic-beta", "oauth-2025-04-20");
  } else {
    request.url = endpoint_base(kChatGptEndpoint, kDefaultChatGptOrigin, environment) + "/backend-api/wham/usage";
    if (credential.account_id) request.headers.add("chatgpt-account-id", *credential.account_id);
  }
  with_bearer_token(request, credential.access_token);
  return request;
}

namespace {

// The request and the reading, stored. Errors carry what the bookkeeping needs.
Task<std::variant<Usage, FetchError>> fetch_usage(const std::string& account_id, AccountStore& store,
                                                  const Credential& credential, const UsageFetchSettings& settings) {
  auto snapshot = read_store(store);
  if (!snapshot.ok()) co_return failure(snapshot.error().message, "store");
  const Account* found = find_account(**snapshot, account_id);
  if (!found) co_return failure("Account not found.");
  const Account account = *found;
  if (account.kind != AccountKind::oauth) co_return failure("Usage unavailable for this credential type.");
  if (!account.enabled) co_return failure("Account is disabled");
  const int64_t now = store.clock().unix_now_secs();
  if (credential.expires_at && *credential.expires_at <= now) co_return failure(msg::kRejected);
  if (!settings.client) co_return failure("Usage check unavailable.");

  ClientRequest request = usage_request(account, credential, settings.environment);
  request.deadline = std::chrono::steady_clock::now() + settings.timeout;
  auto opened = co_await settings.client->open(std::move(request));
  if (!opened.ok()) {
    if (opened.failure().kind == HttpFailureKind::invalid_request) co_return failure("Usage check unavailable.");
    co_return failure("Usage check could not reach provider.");
  }
  ResponseStream& answer = **opened;
  const int status = answer.status();
  if (status == 429) {
    FetchError limited = answered(std::string(kUsageRateLimited));
    limited.rate_limited = true;
    limited.retry_seconds = retry_after_seconds(answer.headers(), store.clock().unix_now_secs());
    co_return limited;
  }
  if (status == 401) co_return answered(msg::kRejected);
  if (status < 200 || status > 299) {
    co_return answered("Usage unavailable. Check the account and retry later.", static_cast<uint16_t>(status));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await answer.next();
    if (!chunk.ok()) co_return failure("Usage response interrupted.");
    if (chunk->empty()) break;
    if (body.size() + frame_size(*chunk) > kUsageBodyLimit) co_return failure("Usage response too large.");
    append_frame(body, *chunk);
  }
  auto value = json::read_strict(body);
  if (!value.ok()) co_return failure("Usage response unsupported.");
  auto reading = read_rate_limit_body(account.provider == Provider::codex, *value, store.clock().unix_now_secs());
  if (!reading.ok()) co_return failure(reading.error().message);
  auto stored = run_blocking([&] { return record_usage_observation(store, account_id, credential, *reading); });
  if (!stored.ok()) co_return failure(stored.error().message);
  co_return *reading;
}

std::string outcome_word(const FetchError& error) {
  std::string word = usage_check_outcome_word(error.check);
  if (word != "other") return word;
  if (auto known = usage_failure_reason(error.check.message)) return *known;
  if (error.check.message == usage_message::kNoWindows) return "no_windows";
  return "other";
}

int64_t backoff_after(const std::optional<UsageHealth>& health) {
  if (!health || health->status == "ok") return kFirstBackoff;
  const int64_t gap = std::max(sub_secs(health->next_check_at, health->checked_at), kFirstBackoff);
  if (gap > kLongestBackoff / 2) return kLongestBackoff;
  return std::min(gap * 2, kLongestBackoff);
}

}  // namespace

void with_bearer_token(ClientRequest& request, const std::string& access_token) {
  request.headers.remove("authorization");
  request.headers.add("authorization", "Bearer " + access_token);
}

Task<Result<Usage>> check_account_usage(const std::string& account_id, AccountStore& store, UsageGate& gate,
                                        RenewalRequest& slot, const UsageFetchSettings& settings) {
  auto snapshot = read_store(store);
  if (!snapshot.ok()) co_return snapshot.error();
  const Account* found = find_account(**snapshot, account_id);
  if (!found) co_return Error{"Account not found"};
  const Account account = *found;
  const std::string provider(provider_name(account.provider));
  Clock& clock = store.clock();

  if (account.kind != AccountKind::oauth) {
    const int64_t now = clock.unix_now_secs();
    auto recorded = run_blocking(
        [&] { return record_usage_health(store, account_id, std::nullopt, "unavailable", now, now + 1800); });
    if (!recorded.ok()) co_return recorded.error();
    co_return Error{msg::kNotOauth};
  }

  auto credential = run_blocking([&] { return read_account_credential(store, account_id); });
  if (!credential.ok()) {
    const int64_t now = clock.unix_now_secs();
    auto recorded = run_blocking(
        [&] { return record_usage_health(store, account_id, std::nullopt, "failed", now, now + kFirstBackoff); });
    if (!recorded.ok()) co_return recorded.error();
    emit(settings.log, "usage_check", {{"outcome", "vault"}});
    co_return Error{msg::kUnavailable};
  }

  const int64_t sent_at = clock.unix_now_secs();
  if (gate.budget().lookup(provider, sent_at)) {
    emit(settings.log, "usage_check", {{"outcome", "provider_held"}});
    co_return Error{msg::kProviderHeld};
  }

  auto fetched = co_await fetch_usage(account_id, store, *credential, settings);
  if (auto* usage = std::get_if<Usage>(&fetched)) {
    run_blocking([&] { gate.budget().end_provider_hold(provider, sent_at); });
    co_return *usage;
  }
  const FetchError& error = std::get<FetchError>(fetched);
  // Any answer other than a rate limit ends a provider hold recorded before the request left, a
  // failed one too, not only a reading: the hold guards against the provider's rate limit, and
  // an answer without one shows that limit has passed. A check that got no answer says nothing
  // about it and leaves the hold.
  if (error.answered && !error.rate_limited) run_blocking([&] { gate.budget().end_provider_hold(provider, sent_at); });

  const int64_t now = clock.unix_now_secs();
  int64_t backoff = backoff_after(account.usage_health);
  if (error.rate_limited) {
    const int64_t wait =
        error.retry_seconds && *error.retry_seconds > 0 ? std::min(*error.retry_seconds, kLongestHold) : kRateLimitWait;
    run_blocking([&] {
      gate.hold_account_usage(account_id, *credential, now, add_secs(now, wait));
      gate.budget().hold_provider(provider, now, error.retry_seconds.has_value(), error.retry_seconds.value_or(0));
    });
    backoff = std::max(backoff, wait);
  }
  if (error.check.status) {
    emit(settings.log, "usage_check", {{"outcome", outcome_word(error)}, {"status", static_cast<int64_t>(*error.check.status)}});
  } else {
    emit(settings.log, "usage_check", {{"outcome", outcome_word(error)}});
  }
  if (error.check.message == msg::kRejected) {
    const int64_t margin = account.provider == Provider::codex ? 300 : 0;
    if (!credential->expires_at || *credential->expires_at > add_secs(now, margin)) {
      slot.provider = account.provider;
      slot.credential = *credential;
    }
  }
  auto recorded = run_blocking(
      [&] { return record_usage_health(store, account_id, *credential, "failed", now, add_secs(now, backoff)); });
  if (!recorded.ok()) co_return recorded.error();
  if (error.check.message == kUsageRateLimited || error.check.message == msg::kRejected) co_return Error{error.check.message};
  co_return Error{msg::kUnavailable};
}

}  // namespace lanternwick
