// The `openrouter_models` answer: OpenRouter's tool-capable models, fetched and kept for six
// hours in the cache it is given, beside the catalog's recommended models. It never fails: a
// list that cannot be had gives "available" false and no models.
// Loops: the fetch is awaited on the calling task's loop; the cache's lock is never held across it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async/async_runtime.h"
#include "async/http/endpoints.h"
#include "async/http/http_client.h"
#include "base/json/json_value.h"
#include "core/agents/openrouter_model_list.h"

namespace lanternwick {

// The largest model list read; a longer answer is a failed fetch.
inline constexpr size_t kOpenRouterModelsLimit = size_t{8} << 20;

// OpenRouter's model list: "/models" under the API base the key balance uses
// (LANTERNWICK_OPENROUTER_BASE when that points at this computer).
std::string openrouter_models_url(const EnvLookup& environment = process_environment);

// {"available", "models", "recommended"}: the cached list when it is fresh at `now`, else one
// fetch from `url` (a null `client` counts as a failed fetch) whose list replaces the cache.
Task<json::Value> openrouter_models_answer(std::shared_ptr<OpenRouterModelCache> cache,
                                           std::shared_ptr<HttpClient> client, std::string url, int64_t now);

}  // namespace lanternwick
