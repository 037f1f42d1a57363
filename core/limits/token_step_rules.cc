#include "core/limits/token_step_rules.h"

#include <algorithm>
#include <limits>

#include "base/json/json_reader.h"
#include "base/text.h"
#include "core/accounts/account_credentials.h"

namespace lanternwick {

std::optional<uint32_t> machine_ceiling_cents(std::string_view spend_json) {
  auto doc = json::read_strict(spend_json);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  const json::Value* ceilings = doc->find("ceilings");
  if (!ceilings || !ceilings->is_array()) return std::nullopt;
  for (const json::Value& ceiling : ceilings->items()) {
    if (!ceiling.is_object()) continue;
    const json::Value* scope = ceiling.find("scope");
    if (!scope || !scope->is_object()) continue;
    const json::Value* kind = scope->find("kind");
    if (!kind || !kind->is_string() || kind->as_string() != "machine") continue;
    const json::Value* cents = ceiling.find("cents");
    uint64_t n = 0;
    if (!cents || !cents->get_u64(n) || n > std::numeric_limits<uint32_t>::max()) continue;
    return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

uint64_t token_step_threshold(std::optional<uint32_t> settings_cents, std::optional<uint32_t> machine_cents) {
  std::optional<uint32_t> cents = settings_cents ? settings_cents : machine_cents;
  if (!cents) return kTokenStepDefaultMicros;
  return uint64_t{std::min(*cents, kTokenStepCeilingCapCents)} * 10'000;
}

std::string paid_model_for(const std::optional<std::string>& settings_model) {
  if (!settings_model) return kDefaultPaidModel;
  const std::string lowered = ascii_lower(*settings_model);
  if (lowered == "keep" || lowered.find("claude") != std::string::npos || lowered.rfind("anthropic/", 0) == 0) {
    return kDefaultPaidModel;
  }
  return *settings_model;
}

std::vector<PaidRequest> token_step_candidates(std::string_view body, const std::optional<std::string>& settings_model) {
  std::vector<PaidRequest> candidates{add_paid_request_notice(body, paid_model_for(settings_model))};
  const PaidRequest& first = candidates.front();
  if (first.body && first.model_sent != kFallbackPaidModel) {
    candidates.push_back(add_paid_request_notice(body, kFallbackPaidModel));
  }
  return candidates;
}

std::optional<std::string> OpenRouterKeyCache::find(const std::string& item) const {
  return secrets_.with([&](const auto& map) -> std::optional<std::string> {
    auto it = map.find(item);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

void OpenRouterKeyCache::put(const std::string& item, std::string secret) {
  secrets_.with([&](auto& map) { map.insert_or_assign(item, std::move(secret)); });
}

void OpenRouterKeyCache::clear() {
  secrets_.with([](auto& map) { map.clear(); });
}

std::optional<std::string> find_openrouter_key(const AccountStore& store, std::string_view pool,
                                               const std::vector<std::string>& own_key_only,
                                               OpenRouterKeyCache& cache) {
  auto snapshot = read_store(store);
  if (!snapshot.ok()) return std::nullopt;
  const auto& keys = (*snapshot)->agent_keys;
  auto key_of = [&](auto&& matches) -> const AgentKey* {
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const AgentKey& k) { return k.service == "openrouter" && matches(k); });
    return it == keys.end() ? nullptr : &*it;
  };
  const AgentKey* key = key_of([&](const AgentKey& k) { return k.pool && *k.pool == pool; });
  if (!key && !list_contains_text(own_key_only, pool)) key = key_of([](const AgentKey& k) { return !k.pool; });
  if (!key) return std::nullopt;
  if (auto secret = cache.find(key->id)) return secret;
  auto secret = read_credential(store.credentials(), key->id);
  if (!secret.ok() || secret->empty()) return std::nullopt;
  cache.put(key->id, *secret);
  return *secret;
}

}  // namespace lanternwick
