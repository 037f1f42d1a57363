#include "runtime/handlers/hub_tokens.h"

#include "async/http/endpoints.h"
#include "base/json/json_reader.h"
#include "base/text.h"
#include "core/hub/hub_connection.h"

namespace lanternwick {
namespace {

constexpr size_t kTokenAnswerLimit = 64 * 1024;

}  // namespace

// Request paths are appended to the base, so it is kept without a trailing slash.
std::string hub_base([[maybe_unused]] const EnvLookup& environment) {
#ifdef LANTERNWICK_TEST_HOOKS
  std::string base = endpoint_base(kHubEndpoint, kDefaultHubBase, environment);
#else
  std::string base = kDefaultHubBase;
#endif
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<std::shared_ptr<HttpClient>> hub_http_client() {
  HttpClientOptions options;
  options.connect_timeout = kHubRequestLimit;
  options.read_timeout = kHubRequestLimit;
  auto client = HttpClient::create(options);
  if (!client.ok()) return Error{hub_message::kTryAgain};
  return *client;
}

HubTokenOutcome hub_token_outcome(int status, std::string_view body) {
  if (status == 400 || status == 401) return HubTokenFailure::refused;
  if (status < 200 || status > 299) return HubTokenFailure::unreachable;
  Result<json::Value> value = json::read_strict(body);
  if (!value.ok() || !value->is_object()) return HubTokenFailure::unreachable;
  const json::Value* access = value->find("access_token");
  const json::Value* refresh = value->find("refresh_token");
  if (access == nullptr || !access->is_string() || refresh == nullptr || !refresh->is_string()) {
    return HubTokenFailure::unreachable;
  }
  return HubTokens{access->as_string(), refresh->as_string()};
}

Task<HubTokenOutcome> request_hub_tokens(std::string base, HubForm form) {
  auto client = hub_http_client();
  if (!client.ok()) co_return HubTokenFailure::unreachable;
  ClientRequest request;
  request.method = "POST";
  request.url = base + "/v1/app-tokens/token";
  request.headers.add("content-type", "application/x-www-form-urlencoded");
  request.body = form_urlencoded(form);
  request.deadline = std::chrono::steady_clock::now() + kHubRequestLimit;
  auto opened = co_await (*client)->open(std::move(request));
  if (!opened.ok()) co_return HubTokenFailure::unreachable;
  ResponseStream& answer = **opened;
  // A refusal is told by its status alone; its body is never read.
  if (answer.status() == 400 || answer.status() == 401) co_return HubTokenFailure::refused;
  if (answer.status() < 200 || answer.status() > 299) co_return HubTokenFailure::unreachable;
  std::optional<std::string> body = co_await read_body_within(answer, kTokenAnswerLimit);
  if (!body) co_return HubTokenFailure::unreachable;
  co_return hub_token_outcome(answer.status(), *body);
}

}  // namespace lanternwick
