#include "core/agents/openrouter_model_list.h"

#include "base/saturating.h"

#include <algorithm>

namespace lanternwick {
namespace {

json::Value copied(const json::Value* value) { return value ? *value : json::Value(); }

bool supports_tools(const json::Value& entry) {
  const json::Value* parameters = entry.find("supported_parameters");
  if (parameters == nullptr || !parameters->is_array()) return false;
  return std::any_of(parameters->items().begin(), parameters->items().end(),
                     [](const json::Value& p) { return p.is_string() && p.as_string() == "tools"; });
}

}  // namespace

bool plain_model_id(std::string_view id) {
  if (id.empty() || id.size() > 120 || id.find('/') == std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::optional<json::Value::Items> tool_capable_models(const json::Value& answer) {
  const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
  if (data == nullptr || !data->is_array()) return std::nullopt;
  json::Value::Items models;
  for (const json::Value& entry : data->items()) {
    if (!entry.is_object() || !supports_tools(entry)) continue;
    const json::Value* id = entry.find("id");
    if (id == nullptr || !id->is_string() || !plain_model_id(id->as_string())) continue;
    const json::Value* pricing = entry.find("pricing");
    const bool priced = pricing && pricing->is_object();
    models.push_back(json::Value::object({
        {"completion", priced ? copied(pricing->find("completion")) : json::Value()},
        {"context", copied(entry.find("context_length"))},
        {"id", *id},
        {"name", copied(entry.find("name"))},
        {"prompt", priced ? copied(pricing->find("prompt")) : json::Value()},
    }));
  }
  std::stable_sort(models.begin(), models.end(), [](const json::Value& a, const json::Value& b) {
    return a.find("id")->as_string() < b.find("id")->as_string();
  });
  return models;
}

std::optional<json::Value::Items> fresh_models(const OpenRouterModelCache& cache, int64_t now) {
  return cache.with([&](const OpenRouterModelList& list) -> std::optional<json::Value::Items> {
    if (list.models.empty() || !list.fetched_at || saturating_sub(now, *list.fetched_at) >= kOpenRouterModelsKeptSecs) return std::nullopt;
    return list.models;
  });
}

}  // namespace lanternwick
