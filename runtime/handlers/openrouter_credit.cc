#include "runtime/handlers/openrouter_credit.h"

#include <chrono>
#include <cmath>

#include "async/blocking.h"
#include "async/http/endpoints.h"
#include "async/http/http_client.h"
#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"

namespace lanternwick {
namespace {

constexpr auto kBalanceTimeout = std::chrono::seconds(10);
constexpr size_t kLabelCharacters = 80;
constexpr size_t kBalanceBodyLimit = size_t{1} << 20;

json::Value number_or_null(const json::Value* v) {
  double d = 0;
  if (v == nullptr || !v->get_double(d) || !std::isfinite(d)) return json::Value();
  return json::Value::floating(d);
}

// C0 and C1 controls and DEL removed, then the first 80 characters kept.
json::Value clean_label(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return json::Value();
  std::optional<std::u32string> chars = decode_utf8(v->as_string());
  if (!chars) return json::Value();
  std::string out;
  size_t kept = 0;
  for (char32_t c : *chars) {
    if (is_control_char(c)) continue;
    if (kept++ == kLabelCharacters) break;
    append_utf8(out, c);
  }
  return json::Value::string(std::move(out));
}

}  // namespace

std::string openrouter_base(const EnvLookup& environment) {
  // Only a plain-HTTP stand-in on the loopback address may take OpenRouter's place.
  const std::optional<std::string> value = environment(endpoint_variable(kOpenRouterEndpoint));
  if (value && value->starts_with("http://127.0.0.1:") && value->find('@') == std::string::npos &&
      is_valid_utf8(*value)) {
    return *value;
  }
  return std::string(kDefaultOpenRouterApiBase);
}

Result<json::Value> openrouter_balance_object(int status, std::string_view body) {
  if (status == 401 || status == 403) return Error{kOpenRouterRefused};
  if (status != 200) return Error{kOpenRouterSilent};
  Result<json::Value> parsed = json::read_strict(body);
  if (!parsed.ok() || !parsed->is_object() || parsed->find("data") == nullptr) return Error{kOpenRouterSilent};
  const json::Value& data = *parsed->find("data");
  auto member = [&](std::string_view key) { return data.is_object() ? data.find(key) : nullptr; };
  const json::Value* free_tier = member("is_free_tier");
  const json::Value* reset = member("limit_reset");
  return json::Value::object({
      {"is_free_tier", free_tier && free_tier->is_bool() ? *free_tier : json::Value()},
      {"label", clean_label(member("label"))},
      {"limit", number_or_null(member("limit"))},
      {"limit_remaining", number_or_null(member("limit_remaining"))},
      {"limit_reset", reset && reset->is_string() ? *reset : json::Value()},
      {"usage", number_or_null(member("usage"))},
      {"usage_daily", number_or_null(member("usage_daily"))},
  });
}

Task<Result<json::Value>> check_openrouter_balance(std::string base, std::string secret) {
  HttpClientOptions options;
  options.connect_timeout = kBalanceTimeout;
  options.read_timeout = kBalanceTimeout;
  auto client = HttpClient::create(options);
  if (!client.ok()) co_return Error{kOpenRouterSilent};
  ClientRequest request;
  request.url = base + "/key";
  request.headers.add("authorization", "Bearer " + secret);
  request.deadline = std::chrono::steady_clock::now() + kBalanceTimeout;
  request.body_limit = kBalanceBodyLimit;
  HttpOutcome<ClientResponse> answer = co_await (*client)->send(std::move(request));
  if (!answer.ok()) co_return Error{kOpenRouterSilent};
  co_return openrouter_balance_object(answer->status, answer->body);
}

Task<std::optional<OpenRouterKeyNumbers>> openrouter_key_numbers(std::shared_ptr<AccountStore> store,
                                                                 std::optional<std::string> pool,
                                                                 TaskContext context) {
  const std::string base = openrouter_base();
  Result<std::string> secret = run_blocking(context, [&]() -> Result<std::string> {
    LW_ASSIGN_OR_RETURN(std::optional<AgentKey> key, find_agent_key(*store, "openrouter", pool));
    if (!key) return Error{"no key"};
    return read_credential(store->credentials(), key->id);
  });
  if (!secret.ok()) co_return std::nullopt;
  Result<json::Value> balance = co_await check_openrouter_balance(base, std::move(*secret));
  if (!balance.ok()) co_return std::nullopt;
  auto number = [&](std::string_view key) -> std::optional<double> {
    double d = 0;
    if (!balance->find(key)->get_double(d)) return std::nullopt;
    return d;
  };
  co_return OpenRouterKeyNumbers{number("limit_remaining"), number("usage"), number("usage_daily")};
}

}  // namespace lanternwick
