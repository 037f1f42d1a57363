// Adding keys from the Brindlepost vault: the listing of the vault's provider keys with where each
// was saved before (`brindlepost_keys`), the plan of one addition (`brindlepost_key_plan`): the
// checks and the `lanternwick` commands that save the key, each reading it from standard input,
// and the record of where it went (`brindlepost_key_record`). The key itself never passes through
// here: the vault hands it to those commands (core/agents/brindlepost_tool).
// Thread-safety: any thread; the listing and the plan run the vault tool for up to 20 seconds and
// every call blocks on files and the store, so callers run them through the blocking bridge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/accounts/brindlepost_records.h"
#include "core/log/event_log.h"
#include "core/store/account_store.h"
#include "platform/user_folders.h"

namespace lanternwick {

// The person's request to add one vault key.
struct BrindlepostAddRequest {
  std::string slot;
  std::optional<std::string> to;  // "account" (the default), "agent" or "both"
  std::optional<std::string> as;  // the account label and the named key's name
  std::optional<std::string> pool;
  std::optional<std::string> model;
  bool replace = false;
};

// {"status", "why", "keys", "degraded"}; fails only with the store's message.
Result<json::Value> brindlepost_keys_answer(const AccountStore& store, std::string_view data_dir,
                                            const platform::EnvLookup& env = platform::process_env);

// {"slot", "kind", "engine", "python", "steps": [{"target", "pool" | "name", "args"}]}, or the
// first refusal. Nothing is changed anywhere.
Result<json::Value> plan_brindlepost_keys(AccountStore& store, std::string_view data_dir,
                                                const BrindlepostAddRequest& request,
                                                const platform::EnvLookup& env = platform::process_env);

// Records the targets and logs "brindlepost_key" "added": {"slot", "targets"}.
Result<json::Value> brindlepost_key_record_answer(const AccountStore& store, std::string_view data_dir,
                                                  std::string_view slot, const std::vector<SavedKeyTarget>& targets,
                                                  int64_t now, EventLog& log = process_event_log());

}  // namespace lanternwick
