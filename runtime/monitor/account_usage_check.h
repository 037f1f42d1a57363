// The usage check of one account: asks the provider of one Claude or Codex OAuth account how
// much of its usage windows is used (at most one GET), stores the reading with the account, and
// on a failure records failed health with a growing back-off (180 s doubling to 1800 s, at least
// the provider's wait after a 429), the account and provider holds after a rate limit, and one
// "usage_check" event with the outcome (and the status of an unexpected answer) only. A
// credential the provider refused while it should still be valid goes into the caller's
// `RenewalRequest`. The access token goes only into the request's Authorization header.
// Runs as a step of an asynchronous task; store, credential and holds-file work goes through the
// blocking bridge, the request through the given client on the caller's loop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "async/async_runtime.h"
#include "async/http/endpoints.h"
#include "async/http/http_client.h"
#include "base/result.h"
#include "core/log/event_log.h"
#include "core/records/account_records.h"
#include "core/records/credential.h"
#include "core/store/account_store.h"
#include "runtime/state/usage_gate.h"

namespace lanternwick {

namespace usage_check_message {
inline constexpr char kNotOauth[] = "Usage is available for OAuth profiles only.";
inline constexpr char kUnavailable[] = "Usage unavailable. Check sign-in or try again after the next scheduled check.";
inline constexpr char kProviderHeld[] = "usage request not sent: provider held";
inline constexpr char kRejected[] = "Provider rejected the credential. Sign in again.";
}  // namespace usage_check_message

inline constexpr char kDefaultChatGptOrigin[] = "https://chatgpt.com";
inline constexpr size_t kUsageBodyLimit = 1'048'576;

// Filled by the check when the provider refused a credential that should still be valid.
struct RenewalRequest {
  std::optional<Provider> provider;
  std::optional<Credential> credential;
};

// What the check reaches the outside with.
struct UsageFetchSettings {
  std::shared_ptr<HttpClient> client;  // none: "Usage check unavailable."
  EnvLookup environment = process_environment;
  std::chrono::milliseconds timeout{15'000};  // connecting, sending and reading the whole answer
  EventLog* log = nullptr;                      // none: the process's event log
};

// The stored reading, or a message for the person.
Task<Result<Usage>> check_account_usage(const std::string& account_id, AccountStore& store, UsageGate& gate,
                                        RenewalRequest& slot, const UsageFetchSettings& settings);

void with_bearer_token(ClientRequest& request, const std::string& access_token);

// The one GET of a Claude or Codex account's usage, with its headers and the bearer token.
ClientRequest usage_request(const Account& account, const Credential& credential, const EnvLookup& environment);

}  // namespace lanternwick
