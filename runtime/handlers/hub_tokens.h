// Requests to the online account service, Kestrelmoor Hub: its base address in use, the client
// every request goes out with (no redirects followed, 15 seconds for a whole exchange) and the
// one token request, shared by the browser sign-in's code exchange and the sync's renewal.
// The tokens travel only in the form's body and the answer; nothing here logs or stores them.
// Loops: `request_hub_tokens` runs on the caller's loop; nothing is shared between calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/async_runtime.h"
#include "async/http/endpoints.h"
#include "async/http/http_client.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kDefaultHubBase[] = "https://hub.kestrelmoor.ai";
inline constexpr char kHubClientId[] = "lanternwick";
inline constexpr std::chrono::seconds kHubRequestLimit{15};

// The built-in base, without a trailing slash. Only a build with the test hooks takes the loopback
// override of LANTERNWICK_KESTRELMOOR_BASE instead.
std::string hub_base(const EnvLookup& environment = process_environment);

Result<std::shared_ptr<HttpClient>> hub_http_client();

struct HubTokens {
  std::string access_token;
  std::string refresh_token;
};

// Refused: the service answered 400 or 401. Unreachable: any other failure.
enum class HubTokenFailure { refused, unreachable };

using HubTokenOutcome = std::variant<HubTokens, HubTokenFailure>;

using HubForm = std::vector<std::pair<std::string, std::string>>;

// What the token endpoint's answer gives: refused for 400 and 401, the two tokens of a 2xx answer
// that is an object holding both as texts, unreachable for anything else.
HubTokenOutcome hub_token_outcome(int status, std::string_view body);

// One POST of the form to the base followed by "/v1/app-tokens/token".
Task<HubTokenOutcome> request_hub_tokens(std::string base, HubForm form);

}  // namespace lanternwick
