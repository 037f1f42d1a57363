#include "runtime/monitor/token_refresh.h"

#include <limits>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/http/http_client.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/external/sign_in_documents.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;

std::string trimmed(const std::string& text) { return std::string(trim_unicode_white_space(text)); }

const json::Value* at(const json::Value& value, std::string_view first, std::string_view second) {
  if (!value.is_object()) return nullptr;
  const json::Value* outer = value.find(first);
  if (!outer || !outer->is_object()) return nullptr;
  return outer->find(second);
}

std::optional<std::string> text_at(const json::Value& value, std::string_view first, std::string_view second) {
  const json::Value* found = at(value, first, second);
  if (!found || !found->is_string()) return std::nullopt;
  return found->as_string();
}

// The 2xx rescue: the answer spent the old refresh token, so a new one must not be lost even when
// the rest of the answer cannot be read.
std::optional<Credential> keep_new_refresh_token(const Credential& old, const json::Value& answer, int64_t now) {
  if (!answer.is_object()) return std::nullopt;
  const json::Value* refresh = answer.find("refresh_token");
  if (!refresh || !refresh->is_string() || refresh->as_string().empty()) return std::nullopt;
  if (old.refresh_token && *old.refresh_token == refresh->as_string()) return std::nullopt;
  Credential kept = old;
  kept.refresh_token = refresh->as_string();
  if (const json::Value* access = answer.find("access_token"); access && access->is_string()) {
    kept.access_token = access->as_string();
  }
  kept.expires_at = now;
  if (kept.native_context) {
    if (json::Value* auth = json::find_member(*kept.native_context, "auth")) {
      if (json::Value* oauth = json::find_member(*auth, "claudeAiOauth"); oauth && oauth->is_object()) {
        json::put_member(*oauth, "accessToken", json::Value::string(kept.access_token));
        json::put_member(*oauth, "refreshToken", json::Value::string(*kept.refresh_token));
        json::put_member(*oauth, "expiresAt", json::Value::signed_integer(expiry_millis(now)));
      }
    }
  }
  return kept;
}

}  // namespace

InFlightMark::~InFlightMark() {
  auto tokens = set_->lock();
  if (!tokens.poisoned()) tokens->erase(token_);
}

std::variant<RefreshJob, RefreshFailure> prepare_refresh(RenewalContext& context, const Credential& credential,
                                                         int64_t now) {
  if (!credential.refresh_token) return RefreshFailure::failed;
  if (!context.renewal_switch.load()) return RefreshFailure::failed;
  if (context.renewal_blocked_recently(now)) return RefreshFailure::client_rejected;
  {
    auto tokens = context.refreshing_tokens->lock();
    if (tokens.poisoned()) return RefreshFailure::failed;
    if (!tokens->insert(*credential.refresh_token).second) return RefreshFailure::failed;
  }
  RefreshJob job;
  job.credential = credential;
  job.refresh_token = *credential.refresh_token;
  job.mark = std::make_shared<InFlightMark>(context.refreshing_tokens, job.refresh_token);
  return job;
}

bool refresh_in_flight(RenewalContext& context, const std::string& refresh_token) {
  auto tokens = context.refreshing_tokens->lock();
  return !tokens.poisoned() && tokens->contains(refresh_token);
}

std::optional<Credential> parse_token_answer(const Credential& old, const json::Value& answer, int64_t now) {
  if (!answer.is_object()) return std::nullopt;
  const json::Value* access = answer.find("access_token");
  if (!access || !access->is_string()) return std::nullopt;
  const json::Value* expires_in = answer.find("expires_in");
  int64_t seconds = 0;
  if (!expires_in || !expires_in->is_integer() || !expires_in->get_i64(seconds) || seconds < 1 ||
      seconds > 31'536'000) {
    return std::nullopt;
  }
  std::optional<std::string> refresh = old.refresh_token;
  if (const json::Value* given = answer.find("refresh_token"); given && !given->is_null()) {
    if (!given->is_string()) return std::nullopt;
    refresh = given->as_string();
  }
  if (now > std::numeric_limits<int64_t>::max() - seconds) return std::nullopt;
  Credential renewed = old;
  renewed.access_token = access->as_string();
  renewed.refresh_token = refresh;
  renewed.expires_at = now + seconds;
  if (renewed.native_context) {
    json::Value* auth = json::find_member(*renewed.native_context, "auth");
    json::Value* oauth = auth ? json::find_member(*auth, "claudeAiOauth") : nullptr;
    if (oauth && oauth->is_object()) {
      json::put_member(*oauth, "accessToken", json::Value::string(renewed.access_token));
      if (renewed.refresh_token) json::put_member(*oauth, "refreshToken", json::Value::string(*renewed.refresh_token));
      json::put_member(*oauth, "expiresAt", json::Value::signed_integer(expiry_millis(*renewed.expires_at)));
      if (const json::Value* scope = answer.find("scope"); scope && scope->is_string()) {
        json::Value::Items scopes;
        for (std::string_view word : split_unicode_white_space(scope->as_string())) {
          scopes.push_back(json::Value::string(std::string(word)));
        }
        json::put_member(*oauth, "scopes", json::Value::array(std::move(scopes)));
      }
    }
  }
  return renewed;
}

RefreshOutcome read_refresh_answer(const Credential& old, int status, std::string_view body, int64_t now) {
  RefreshOutcome outcome;
  auto parsed = json::read_strict(body);
  const json::Value document = parsed.ok() ? std::move(*parsed) : json::Value();
  if (status < 200 || status > 299) {
    const json::Value* error = document.is_object() ? document.find("error") : nullptr;
    if (error && error->is_string()) {
      if (error->as_string() == "invalid_client" && (status == 400 || status == 401)) {
        outcome.failure = RefreshFailure::client_rejected;
      } else if (error->as_string() == "invalid_grant" && (status == 400 || status == 401 || status == 403)) {
        outcome.failure = RefreshFailure::refused;
      }
    }
    return outcome;
  }
  std::optional<std::string> account_id = text_at(document, "account", "uuid");
  std::optional<Credential> renewed = parse_token_answer(old, document, now);
  if (!renewed) {
    renewed = keep_new_refresh_token(old, document, now);
    if (!renewed) return outcome;
    account_id.reset();
  }
  outcome.success = RefreshedSignIn{std::move(*renewed), std::move(account_id)};
  return outcome;
}

Task<RefreshOutcome> refresh_oauth_token(RefreshJob job, RefreshSettings settings,
                                         std::shared_ptr<Poisonable<std::map<std::string, RefreshedSignIn>>> refreshed) {
  RefreshOutcome outcome;
  if (!job.credential.refresh_token) {
    outcome.failure = RefreshFailure::refused;
    co_return outcome;
  }
  auto client = HttpClient::create();
  if (!client.ok()) co_return outcome;
  ClientRequest request;
  request.method = "POST";
  request.url = settings.url;
  request.headers.add("content-type", "application/json");
  std::string body = "{\"client_id\":";
  json::append_quoted(body, settings.client_id);
  body += ",\"grant_type\":\"refresh_token\",\"refresh_token\":";
  json::append_quoted(body, job.refresh_token);
  body += "}";
  request.body = std::move(body);
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  request.body_limit = kSignInAnswerLimit;
  auto answer = co_await (*client)->send(std::move(request));
  if (!answer.ok()) co_return outcome;
  const int64_t now = std::max<int64_t>(settings.clock->unix_now_secs(), 0);
  outcome = read_refresh_answer(job.credential, answer->status, answer->body, now);
  if (outcome.success) {
    auto table = refreshed->lock();
    if (!table.poisoned()) (*table)[job.refresh_token] = *outcome.success;
  }
  co_return outcome;
}

Task<RefreshOutcome> run_refresh_job(RenewalContext& context, RefreshJob job, const Clock& clock) {
  RefreshSettings settings;
  {
    auto endpoint = context.token_endpoint.lock();
    if (!endpoint.poisoned()) settings.url = *endpoint;
  }
  settings.client_id = context.client_id;
  settings.clock = &clock;
  RefreshOutcome outcome;
  try {
    auto executor = co_await asio::this_coro::executor;
    auto task = refresh_oauth_token(std::move(job), std::move(settings), context.refreshed_sign_ins);
    outcome = co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
  } catch (const std::exception&) {
    outcome = RefreshOutcome{};
  }
  const int64_t now = std::max<int64_t>(clock.unix_now_secs(), 0);
  if (outcome.success || outcome.failure == RefreshFailure::refused) {
    context.mark_client_rejected(false, now);
  } else if (outcome.failure == RefreshFailure::client_rejected) {
    context.mark_client_rejected(true, now);
  }
  co_return outcome;
}

Task<std::optional<json::Value>> fetch_claude_profile(std::string url, std::string access_token) {
  auto client = HttpClient::create();
  if (!client.ok()) co_return std::nullopt;
  ClientRequest request;
  request.url = std::move(url);
  request.headers.add("authorization", "Bearer " + access_token);
  request.headers.add("anthropic-beta", "oauth-2025-04-20");
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  request.body_limit = kSignInAnswerLimit;
  auto answer = co_await (*client)->send(std::move(request));
  if (!answer.ok() || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto parsed = json::read_strict(answer->body);
  if (!parsed.ok()) co_return std::nullopt;
  co_return std::move(*parsed);
}

std::optional<ExternalIdentity> profile_identity(const json::Value& profile) {
  std::optional<std::string> uuid = text_at(profile, "account", "uuid");
  if (!uuid) return std::nullopt;
  std::string account = trimmed(*uuid);
  if (account.empty()) return std::nullopt;
  ExternalIdentity identity;
  identity.account_id = std::move(account);
  identity.organization_id = text_at(profile, "organization", "uuid");
  identity.email = text_at(profile, "account", "email");
  return identity;
}

std::optional<json::Value> profile_native_context(const json::Value& profile) {
  std::optional<ExternalIdentity> identity = profile_identity(profile);
  if (!identity || !identity->organization_id || !identity->email) return std::nullopt;
  static const std::map<std::string, std::string> kPlans = {
      {"claude_max", "max"}, {"claude_pro", "pro"}, {"claude_team", "team"}, {"claude_enterprise", "enterprise"}};
  const std::optional<std::string> type = text_at(profile, "organization", "organization_type");
  const std::optional<std::string> tier = text_at(profile, "organization", "rate_limit_tier");
  json::Value plan;
  if (type) {
    if (auto it = kPlans.find(*type); it != kPlans.end()) plan = json::Value::string(it->second);
  }
  json::Value::Items scopes;
  for (const char* scope :
       {"user:profile", "user:inference", "user:sessions:claude_code", "user:mcp_servers", "user:file_upload"}) {
    scopes.push_back(json::Value::string(scope));
  }
  json::Value oauth = json::Value::object({{"scopes", json::Value::array(std::move(scopes))},
                                           {"subscriptionType", std::move(plan)},
                                           {"rateLimitTier", tier ? json::Value::string(*tier) : json::Value()}});
  json::Value::Members account = {{"accountUuid", json::Value::string(*identity->account_id)},
                                  {"emailAddress", json::Value::string(*identity->email)},
                                  {"organizationUuid", json::Value::string(*identity->organization_id)}};
  auto optional_text = [&](const char* key, std::string_view first, std::string_view second) {
    if (auto text = text_at(profile, first, second); text && !text->empty()) {
      account.push_back({key, json::Value::string(*text)});
    }
  };
  optional_text("displayName", "account", "display_name");
  optional_text("organizationName", "organization", "name");
  optional_text("organizationType", "organization", "organization_type");
  optional_text("organizationRateLimitTier", "organization", "rate_limit_tier");
  return json::Value::object({{"auth", json::Value::object({{"claudeAiOauth", std::move(oauth)}})},
                              {"oauth_account", json::Value::object(std::move(account))}});
}

Task<std::optional<ExternalIdentity>> fetch_claude_identity(RenewalContext& context, std::string access_token) {
  std::string url;
  {
    auto endpoint = context.profile_endpoint.lock();
    if (!endpoint.poisoned()) url = *endpoint;
  }
  auto profile = co_await fetch_claude_profile(std::move(url), std::move(access_token));
  if (!profile) co_return std::nullopt;
  co_return profile_identity(*profile);
}

}  // namespace lanternwick
