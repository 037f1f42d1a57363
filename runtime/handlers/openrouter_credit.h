// What a saved OpenRouter key has left: the balance check against OpenRouter's GET /key, the
// balance object the window and the tool show as the key's credit, and the key numbers the
// fallback reads. Nothing is cached: every call makes one fresh request, bounded by 10 seconds.
// Thread-safety: the tasks run on any loop and hold no lock while a request is in flight; the
// credential read goes through the blocking bridge.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/async_runtime.h"
#include "async/http/endpoints.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr std::string_view kDefaultOpenRouterApiBase = "https://openrouter.ai/api/v1";
inline constexpr char kOpenRouterSilent[] =
    "OpenRouter did not answer. The key is saved; its balance shows when OpenRouter answers.";
inline constexpr char kOpenRouterRefused[] =
    "OpenRouter refused this key. Check it on openrouter.ai/settings/keys, then save it again.";

// The OpenRouter API base: LANTERNWICK_OPENROUTER_BASE when it is UTF-8, begins
// "http://127.0.0.1:" and holds no "@", else OpenRouter's own. Chosen afresh at every use.
std::string openrouter_base(const EnvLookup& environment = process_environment);

// The balance object of OpenRouter's answer to GET /key: "is_free_tier", "label", "limit",
// "limit_remaining", "limit_reset", "usage" and "usage_daily", each null when "data" lacks it in
// its form; numbers as floats, the label without control characters and at most 80 characters.
// A status of 401 or 403 gives `kOpenRouterRefused`; any other status than 200, or a body that is
// not an object with "data", gives `kOpenRouterSilent`.
Result<json::Value> openrouter_balance_object(int status, std::string_view body);

// Asks OpenRouter at `base` for the balance of `secret`. A failed exchange gives `kOpenRouterSilent`.
Task<Result<json::Value>> check_openrouter_balance(std::string base, std::string secret);

struct OpenRouterKeyNumbers {
  std::optional<double> limit_remaining, usage, usage_daily;
};

// The numbers of the OpenRouter key saved for `pool` (absent: the machine's key); none when no
// key is saved, its secret cannot be read or OpenRouter gives no balance. Never fails.
Task<std::optional<OpenRouterKeyNumbers>> openrouter_key_numbers(std::shared_ptr<AccountStore> store,
                                                                 std::optional<std::string> pool,
                                                                 TaskContext context);

}  // namespace lanternwick
