// The handlers of the organization operations: the `organizations` listing with its seats,
// isolating an organization, and choosing the organizations an account works for. Names of
// organizations resolve through `resolve_organization` (group_handlers.h), as in every operation.
// Answer objects keep their keys in ascending byte order.
// Thread-safety: any thread; each store change is one call of the store's organization changes.
#pragma once

#include <filesystem>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// The listing without "kestrelmoor", which the executor adds.
Result<json::Value> organizations_answer(const AccountStore& store);

// Adds the organization's id to the isolated list (when isolation cuts no existing tie) or takes
// it off. Answers "changed", "isolated" and "organization". Isolating is refused first while a
// group of the organization takes accounts from the default group (balanced, fed or critical in
// the balancing settings: the running service's, `runtime`, else the data folder's file, whose
// unreadable form refuses too); taking an isolation off never reads them.
Result<json::Value> isolate_organization(AccountStore& store, const std::filesystem::path& data_dir,
                                         RuntimeState* runtime, const std::string& id, bool isolated);

Result<json::Value> run_organization_assign(AccountStore& store, const op::OrganizationAssign& request);

}  // namespace lanternwick
