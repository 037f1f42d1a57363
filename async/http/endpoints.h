// Base addresses of the outside services the program calls (provider APIs, sign-in and token
// renewal, the online account service, the release feed). Each can be pointed elsewhere by the
// environment variable "LANTERNWICK_<NAME>_BASE"; an override is taken only when it begins
// "http://127.0.0.1:" or "https://127.0.0.1:" and holds no "@", so the environment can redirect a
// call to a local stand-in (over TLS too, verified against the trust store) but never to another
// host or with credentials in the address. Anything else falls back to the
// caller's default. Thread-safety: pure functions; the process environment is only read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// Endpoint names with a fixed variable: the Claude API with its usage and profile endpoints;
// Claude sign-in and token renewal; the OpenAI API; Codex on a ChatGPT sign-in and its usage;
// the OpenRouter API; the Z.ai API.
inline constexpr std::string_view kClaudeEndpoint = "claude";
inline constexpr std::string_view kConsoleEndpoint = "console";
inline constexpr std::string_view kOpenAiEndpoint = "openai";
inline constexpr std::string_view kChatGptEndpoint = "chatgpt";
// OpenRouter's API (the balance of a saved key).
inline constexpr std::string_view kOpenRouterEndpoint = "openrouter";
// Z.ai's API (the quota of a saved key and the coding-plan probe).
inline constexpr std::string_view kZaiEndpoint = "zai";
// The online account service, Kestrelmoor Hub (tokens and organizations); its base address is
// fixed, and only a build with the test hooks reads this variable.
inline constexpr std::string_view kHubEndpoint = "kestrelmoor";

// The maker's analytics service (uploads of usage counts); no default address.
inline constexpr std::string_view kAnalyticsEndpoint = "analytics";

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the process environment.
std::optional<std::string> process_environment(const std::string& name);

// "LANTERNWICK_" + the name in upper case with '-' as '_' + "_BASE".
std::string endpoint_variable(std::string_view endpoint);

// True for a value that begins "http://127.0.0.1:" or "https://127.0.0.1:" and holds no "@".
bool acceptable_endpoint_override(std::string_view value);

// The override from the environment when it is acceptable, else `default_base`.
std::string endpoint_base(std::string_view endpoint, std::string_view default_base,
                          const EnvLookup& environment = process_environment);

}  // namespace lanternwick
