// The handlers of the folder rule operations: the rule view every rule answer uses, and the
// resolution of a folder (the rule in force and the nearest rule of each provider, whether the
// managed route already follows the rule, and the project that holds the folder). Answer objects
// keep their keys in ascending byte order.
// Thread-safety: any thread; reads take copies of the store, rule changes are the store's own.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"

namespace lanternwick {

// The rule at `now`: "state" is "paused", "expired" or "active"; "account" is the account view of
// the rule's account, or null when the store no longer holds it.
json::Value project_rule_view(const Snapshot& snapshot, const ProjectRule& rule, int64_t now);

// `path` is the canonical folder.
Result<json::Value> run_resolve_project(AccountStore& store, const std::string& path, int64_t now);

}  // namespace lanternwick
