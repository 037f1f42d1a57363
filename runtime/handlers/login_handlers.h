// The answers of the sign-in operations the running service carries out for the person:
// `begin_login`, `login_status`, `submit_login_code`, `finish_login`, `cancel_login` and
// `pending_logins`. Every one but `pending_logins` needs the running service; without one it is
// refused, and `pending_logins` answers an empty list.
// A finished sign-in is answered as the saved account's view with "login_cleanup" and
// "signed_in_again", and where they apply "in_cli", "organization_group" and "warnings".
// Thread-safety: every function blocks (processes, files, the store); the executor runs them
// through the blocking bridge. Any thread.
#pragma once

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/external/external_sign_ins.h"
#include "core/logins/sign_ins.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr char kNeedsRunningService[] = "Start the desktop app or 'lanternwick serve' before login or launch.";

// The account of a finished sign-in as answered: the stored account (the given one when the store
// does not hold it or cannot be read) with the finish's flags and, where they apply, the
// organization's group offer, "in_cli" when the agent's own tool is signed in to it (only beside
// an offer), and the organization warnings.
Result<json::Value> signed_in_account_value(RuntimeState& runtime, const ExternalSignInServices& services,
                                    const FinishedOutcome& finished);

// The context of the runtime's sign-ins: its store, data folder and tables, this process's
// environment and the captured login-shell PATH.
SignInContext sign_in_context(RuntimeState& runtime);

Result<json::Value> run_begin_login(RuntimeState* runtime, const op::BeginLogin& request);
Result<json::Value> run_login_status(RuntimeState* runtime, const op::LoginStatus& request);
Result<json::Value> run_submit_login_code(RuntimeState* runtime, const op::SubmitLoginCode& request);
Result<json::Value> run_finish_login(RuntimeState* runtime, const ExternalSignInServices& services,
                                     const op::FinishLogin& request);
Result<json::Value> run_cancel_login(RuntimeState* runtime, const op::CancelLogin& request);
json::Value pending_logins_value(RuntimeState* runtime);

}  // namespace lanternwick
