// The recovery operations as the executor and the monitor's spool replay run them: the status
// with the running service's limit sets, registering and claiming a stop, and the agent stop
// hook's report, which finds the account the session ran on, or keeps the stop in the spool
// when no account service runs here.
// Thread-safety: run on the blocking bridge; each change holds the recovery lock inside
// runtime/sessions/recovery.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/external/external_sign_ins.h"
#include "core/store/account_store.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// `runtime` is null without the running service; every answer but the hook's spool refuses then.
Result<json::Value> recovery_answer(RuntimeState* runtime, AccountStore& store, const std::filesystem::path& data_dir,
                                    int64_t now);

Result<json::Value> recovery_register_answer(RuntimeState* runtime, AccountStore& store,
                                             const std::filesystem::path& data_dir, const std::string& event,
                                             const std::string& session, const std::string& account,
                                             const std::string& directory, int64_t now);

Result<json::Value> recovery_claim_answer(RuntimeState* runtime, AccountStore& store,
                                          const std::filesystem::path& data_dir, const std::string& event,
                                          const std::string& account, int64_t now);

// {"registered":true,"event","result"} or, spooled, {"registered":false,"spooled":true}; logs
// "recovery_hook" with its result.
Result<json::Value> recovery_hook_answer(RuntimeState* runtime, AccountStore& store,
                                         const ExternalSignInServices& native, const std::filesystem::path& data_dir,
                                         const std::string& session, const std::string& directory, bool billing,
                                         int64_t now);

}  // namespace lanternwick
