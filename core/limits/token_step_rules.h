// The decisions of the token step, which serves a Claude request that no subscription can serve
// through OpenRouter on paid tokens: its daily ceiling, the paid model and the candidate requests,
// and the OpenRouter key to use.
//
//   uint64_t threshold = token_step_threshold(settings.ceiling_cents, machine_ceiling_cents(spend_text));
//   for (const PaidRequest& candidate : token_step_candidates(body, settings.model)) ...
//
// Thread-safety: pure functions, except `find_openrouter_key` (reads the store and the credential
// storage: blocking, call it on the bridge) and `OpenRouterKeyCache` (its own lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "core/limits/paid_request.h"
#include "core/limits/spend_file.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kTokenStepSpendKey[] = "token-step";
inline constexpr char kTokenStepReason[] = "no_subscription";
inline constexpr char kDefaultPaidModel[] = "z-ai/glm-5.3";
inline constexpr char kFallbackPaidModel[] = "moonshotai/kimi-k3.1-pro";
inline constexpr uint32_t kTokenStepCeilingCapCents = 5000;
inline constexpr uint64_t kTokenStepDefaultMicros = 50'000'000;

// The machine's daily ceiling in "spend.json": the first element of "ceilings" whose "scope" has
// "kind" "machine" and whose "cents" is an integer from 0 to 4,294,967,295. None otherwise.
std::optional<uint32_t> machine_ceiling_cents(std::string_view spend_json);

// Micro-dollars the token step may spend in a day: the settings' cents, else the machine's, at
// most 5,000 cents; 50 US dollars when neither exists.
uint64_t token_step_threshold(std::optional<uint32_t> settings_cents, std::optional<uint32_t> machine_cents);

// The settings' model, unless it is absent, "keep" in any case, names a Claude model or begins
// with "anthropic/": then the default paid model.
std::string paid_model_for(const std::optional<std::string>& settings_model);

// The requests to try in order: the body rewritten for the paid model, then for the fallback
// model unless that is the first already or the first has no body.
std::vector<PaidRequest> token_step_candidates(std::string_view body, const std::optional<std::string>& settings_model);

// OpenRouter keys read from the credential storage, by item name; emptied by a 401 or 403.
class OpenRouterKeyCache {
 public:
  std::optional<std::string> find(const std::string& item) const;
  void put(const std::string& item, std::string secret);
  void clear();

 private:
  Guarded<std::map<std::string, std::string>> secrets_;
};

// The secret of the OpenRouter key for the group: the group's own key, else (unless the group is
// in `own_key_only`) the key for every group. None when there is no key or it cannot be read.
std::optional<std::string> find_openrouter_key(const AccountStore& store, std::string_view pool,
                                               const std::vector<std::string>& own_key_only,
                                               OpenRouterKeyCache& cache);

}  // namespace lanternwick
