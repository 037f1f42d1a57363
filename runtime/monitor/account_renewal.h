// The renewal of saved Claude OAuth sign-ins before they expire, one account at a time
// (`renew_account_sign_in`): whether the account is due, the plan (adopt a sign-in another
// refresh already renewed, leave it to Claude Code when Claude Code holds it, wait for a refresh
// of the same token in flight, or refresh it), the refresh outside the step lock, and the
// storing of a renewed sign-in for every saved account that held the spent refresh token.
// Beside it: the guard that leaves Claude Code's own sign-in to Claude Code, the look-up of the
// saved account a live sign-in belongs to, the identity learned for the live sign-in, and the
// engine the usage checks call. Refused tokens are recorded as fingerprints only.
// Runs as tasks on the runtime's workers; store and credential work goes through the blocking
// bridge. The step lock is never held across the network request nor while waiting for
// another task's refresh.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/async_runtime.h"
#include "base/clock.h"
#include "core/external/external_sign_ins.h"
#include "core/log/event_log.h"
#include "core/records/account_records.h"
#include "core/records/credential.h"
#include "core/store/account_store.h"
#include "runtime/monitor/renewal_engine.h"
#include "runtime/state/renewal_context.h"
#include "runtime/state/renewed_sign_ins.h"
#include "runtime/state/step_lock.h"

namespace lanternwick {

class RuntimeState;

inline constexpr int64_t kRenewalDueLead = 600;       // seconds before expiry an account is due
inline constexpr int64_t kNativeSeenRecent = 900;  // seconds a live identity protects its account

struct RenewalServices {
  std::shared_ptr<AccountStore> store;
  std::shared_ptr<RenewalContext> context;
  ExternalSignInServices own;  // the agents' own sign-ins (their switched-off form when off)
  const Clock* clock = &system_clock();
  std::chrono::milliseconds wait_limit{12'000};  // for another refresh of the same token
  std::chrono::milliseconds wait_step{50};
  // Told "waiting" when a renewal starts to wait for another refresh of its token (tests).
  std::function<void(std::string_view)> on_stage;
  EventLog* log = nullptr;  // none: the process's event log
};

// The services' event log (the process's when none is set), and an event logged to it.
EventLog& renewal_log(const RenewalServices& services);
void renewal_event(const RenewalServices& services, std::string_view name, std::initializer_list<EventField> fields);

// The services of the running service: its store and renewal context, and the agents' own
// sign-ins as the runtime gives them (inert when it booted without native access, refused while
// the own-sign-in setting is off).
RenewalServices renewal_services(const RuntimeState& runtime);

Task<RenewalResult> renew_account_sign_in(const RenewalServices& services, std::string account_id, std::string label,
                                          StepLock* gate, bool force);
// At once, outside the monitor's schedule, without the step lock.
Task<RenewalResult> renew_account_now(const RenewalServices& services, std::string account_id, bool force);

// `store_renewed_sign_in` (runtime/state/renewed_sign_ins) with the services' store and context.
// Blocking.
Result<std::vector<std::string>> store_renewed_sign_in(const RenewalServices& services,
                                                       const std::string& old_refresh_token,
                                                       const RefreshedSignIn& renewed, bool fallback);

// Stores every renewed sign-in still waiting in the context for the saved accounts that hold its
// spent refresh token (the service's stop). Blocking.
void store_waiting_renewals(const RenewalServices& services);

// Which saved account a live sign-in belongs to.
enum class LiveLookup { unchanged, found, not_found };
struct LiveLookupAnswer {
  LiveLookup kind = LiveLookup::not_found;
  std::optional<ExternalIdentity> identity;
};
LiveLookupAnswer find_account_credential(const RenewalServices& services, const std::optional<ExternalIdentity>& known,
                                         const Credential& live);

// True when the renewal must leave the account to Claude Code (it holds the sign-in now, or its
// sign-in cannot be read). Blocking.
bool own_sign_in_guard(const RenewalServices& services, const Account& account, const Credential& stored);
bool native_seen_recently(RenewalContext& context, const Account& account, int64_t now);
void note_own_sign_in(RenewalContext& context, const ExternalSignIn& own, int64_t now);

// Learns the identity behind Claude Code's live sign-in from the profile endpoint (once per
// refresh token, at most one look-up per 60 s).
Task<void> learn_live_identity(const RenewalServices& services);

// Learns the Claude profile of an account whose credential has no native context yet: stores
// the account's identity when it has none and the native context document built from the
// profile; at most one attempt per 600 s per account unless forced. Gives the outcome word
// ("skipped", "present", "expired", "unanswered", "invalid", "stored"); every word but "skipped"
// and an already known "present" is logged as "native_profile_learned".
Task<std::string> learn_claude_profile(const RenewalServices& services, std::string account_id, bool force);

}  // namespace lanternwick
