// The refresh of one Claude OAuth sign-in at the console's token endpoint, and the profile
// look-up at the API's profile endpoint. `prepare_refresh` decides whether a refresh may start
// and marks the refresh token in flight; `refresh_oauth_token` sends the one POST (no proxy, no
// redirects, 10 s, answers over 65,536 bytes refused) and classifies the answer; a success is put
// in the context's renewed sign-ins under the spent token before the caller sees it, so it
// survives a caller that stopped waiting. A 2xx answer whose expiry cannot be read still spent
// the old token: when it carries a new refresh token, that token is kept with an expiry of now,
// so the next renewal uses it. No token text leaves this module except in the request itself.
// Thread-safety: any task; the context's tables are taken one at a time, never across a wait.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/async_runtime.h"
#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/records/account_records.h"
#include "core/records/credential.h"
#include "runtime/state/renewal_context.h"

namespace lanternwick {

inline constexpr size_t kSignInAnswerLimit = 65536;

enum class RefreshFailure { refused, failed, client_rejected };

// Removes its refresh token from the in-flight set when the last holder lets go.
class InFlightMark {
 public:
  InFlightMark(std::shared_ptr<Poisonable<std::set<std::string>>> set, std::string token)
      : set_(std::move(set)), token_(std::move(token)) {}
  ~InFlightMark();
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;

 private:
  std::shared_ptr<Poisonable<std::set<std::string>>> set_;
  std::string token_;
};

struct RefreshJob {
  Credential credential;
  std::string refresh_token;
  std::shared_ptr<InFlightMark> mark;
};

struct RefreshOutcome {
  std::optional<RefreshedSignIn> success;
  RefreshFailure failure = RefreshFailure::failed;
};

// The job, or why no refresh may start: no refresh token or the switch off (failed), the client
// rejected less than 3600 s ago (client_rejected), the token already in flight (failed).
std::variant<RefreshJob, RefreshFailure> prepare_refresh(RenewalContext& context, const Credential& credential,
                                                         int64_t now);
bool refresh_in_flight(RenewalContext& context, const std::string& refresh_token);

// The renewed credential from a 2xx answer, or none (see the module comment for the one rescue).
std::optional<Credential> parse_token_answer(const Credential& old, const json::Value& answer, int64_t now);

// What an answer of the token endpoint gives: on a 2xx, the renewed sign-in (with the account id
// the answer names, unless only its new refresh token could be kept); otherwise the failure its
// status and "error" name.
RefreshOutcome read_refresh_answer(const Credential& old, int status, std::string_view body, int64_t now);

struct RefreshSettings {
  std::string url;
  std::string client_id;
  const Clock* clock = &system_clock();
};

// The refresh itself; records a success in `refreshed`.
Task<RefreshOutcome> refresh_oauth_token(RefreshJob job, RefreshSettings settings,
                                         std::shared_ptr<Poisonable<std::map<std::string, RefreshedSignIn>>> refreshed);

// Spawns the refresh as a task of its own (it runs on when the caller is dropped), waits for it
// and keeps the client-rejection time.
Task<RefreshOutcome> run_refresh_job(RenewalContext& context, RefreshJob job, const Clock& clock);

// The profile behind an access token: GET with the bearer and the OAuth beta header, 5 s, 65,536
// bytes; none on any failure.
Task<std::optional<json::Value>> fetch_claude_profile(std::string url, std::string access_token);
// "/account/uuid" (trimmed, not blank), "/organization/uuid", "/account/email".
std::optional<ExternalIdentity> profile_identity(const json::Value& profile);
Task<std::optional<ExternalIdentity>> fetch_claude_identity(RenewalContext& context, std::string access_token);
// The native context document built from a profile (Claude Code's account object and plan), or
// none when the account id, organization id or e-mail is missing.
std::optional<json::Value> profile_native_context(const json::Value& profile);

}  // namespace lanternwick
