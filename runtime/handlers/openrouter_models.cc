#include "runtime/handlers/openrouter_models.h"

#include <chrono>

#include "base/json/json_reader.h"
#include "core/agents/agent_catalog.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/openrouter_credit.h"

namespace lanternwick {
namespace {

constexpr auto kFetchLimit = std::chrono::seconds(10);

Task<std::optional<json::Value::Items>> fetch_models(std::shared_ptr<HttpClient> client, std::string url) {
  if (!client) co_return std::nullopt;
  ClientRequest request;
  request.url = std::move(url);
  request.deadline = std::chrono::steady_clock::now() + kFetchLimit;
  request.body_limit = kOpenRouterModelsLimit;
  auto answer = co_await client->send(std::move(request));
  if (!answer.ok() || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto parsed = json::read_strict(answer->body);
  if (!parsed.ok()) co_return std::nullopt;
  co_return tool_capable_models(*parsed);
}

json::Value recommended_models() {
  const json::Value catalog = parse_agent_catalog();
  const json::Value* recommended = catalog.is_object() ? catalog.find("openrouter_recommended") : nullptr;
  return recommended ? *recommended : json::Value();
}

}  // namespace

std::string openrouter_models_url(const EnvLookup& environment) {
  // The same base as the balance check: an override only at a plain loopback address.
  return openrouter_base(environment) + "/models";
}

Task<json::Value> openrouter_models_answer(std::shared_ptr<OpenRouterModelCache> cache,
                                           std::shared_ptr<HttpClient> client, std::string url, int64_t now) {
  std::optional<json::Value::Items> models = fresh_models(*cache, now);
  if (!models) {
    models = co_await fetch_models(std::move(client), std::move(url));
    if (models) cache->with([&](OpenRouterModelList& list) { list = OpenRouterModelList{now, *models}; });
  }
  const bool available = models.has_value();
  co_return sorted_object({{"available", json::Value::boolean(available)},
                           {"models", json::Value::array(available ? std::move(*models) : json::Value::Items{})},
                           {"recommended", recommended_models()}});
}

}  // namespace lanternwick
