// `apply_project`: bringing one running agent session in line with the folder rules of its
// folder. For each provider the session uses, the rule in force either explains why nothing
// changes, makes the rule's account the next account of the session's group (a managed session)
// or, when the caller allows a machine-wide change, makes it Claude Code's own sign-in (a native
// session). The answer keeps its keys in ascending byte order.
// Thread-safety: any thread; blocks on the store and on Claude Code's files, so the executor runs
// it through the blocking bridge. It holds no lock across its steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/external/external_sign_ins.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// The session record in its JSON form: "mode" with its fields, a native session's absent
// provider written as null.
json::Value write_session_mode(const op::Session& session);

// One result: "provider", "action", "account" (the account view, or null), "message".
json::Value apply_result(Provider provider, std::string_view action, const Account* account, std::string_view message);

// Applies the rules of the canonical `folder` to the session. `native` is the access to the own
// sign-ins the operation got (inert while own sign-in is off); `runtime` is the running service,
// or null. Answers "path", "session" and "results" (claude first), or the error of the store, the
// rule resolution or the "project_rule" event.
Result<json::Value> run_apply_project(AccountStore& store, RuntimeState* runtime, const ExternalSignInServices& native,
                                      const std::string& folder, const op::Session& session, bool global);

}  // namespace lanternwick
