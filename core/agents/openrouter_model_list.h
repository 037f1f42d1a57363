// OpenRouter's list of the models that can call tools, as the Agents page offers them for the
// OpenRouter key: the reading of OpenRouter's model list and the cache of the last list fetched.
// Thread-safety: pure functions; the cache is shared through its own lock, held only to read or
// replace the list (never across a fetch).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/guarded.h"
#include "base/json/json_value.h"

namespace lanternwick {

// A fetched list is answered from the cache for this long.
inline constexpr int64_t kOpenRouterModelsKeptSecs = 6 * 60 * 60;

struct OpenRouterModelList {
  std::optional<int64_t> fetched_at;  // Unix seconds; none before the first fetch
  json::Value::Items models;          // may be empty (never served): OpenRouter offered no model that calls tools
};

using OpenRouterModelCache = Guarded<OpenRouterModelList>;

// 1 to 120 bytes of ASCII letters, digits and - . / : _, with at least one slash.
bool plain_model_id(std::string_view id);

// The entries of OpenRouter's answer whose "supported_parameters" holds "tools" and whose "id" is
// a plain model id, each as {"id", "name", "context", "prompt", "completion"}, sorted by id.
// Nothing when the answer is no object with a "data" array.
std::optional<json::Value::Items> tool_capable_models(const json::Value& answer);

// The cached list when it was fetched less than six hours before `now`, empty or not.
std::optional<json::Value::Items> fresh_models(const OpenRouterModelCache& cache, int64_t now);

}  // namespace lanternwick
