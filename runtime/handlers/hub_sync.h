// The sync of the online account service's connection: renew the sign-in with the stored refresh
// token, read the person's organizations, merge them into the store, note the organizations the
// service stopped listing and save the record. A refused or unreachable service is reported in
// the answer's "state", not as an error; the operation fails only for an unreadable record, a
// missing connection, a credential-storage failure, a failed merge or a failed write.
// Loops: every routine runs on the caller's loop and bridges its blocking parts (record, store,
// credential storage). REQUIRES of `sync_hub_connection` and `fetch_hub_organizations`: the
// caller holds the hub lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/hub/hub_connection.h"
#include "core/log/event_log.h"
#include "core/organizations/service_organizations.h"
#include "core/store/account_store.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// What a sync reaches: the store (with its credential storage and clock), the data folder, the
// event log (the process's when null) and the context its bridged steps run with.
struct HubSyncServices {
  std::shared_ptr<AccountStore> store;
  std::filesystem::path data_dir;
  EventLog* log = nullptr;
  TaskContext context;
};

Task<Result<json::Value>> sync_hub_connection(HubSyncServices services);

// The code of a 401 answer: the first text among error.code, code and error.
std::optional<std::string> hub_refusal_code(std::string_view body);

// The rows of an organizations answer ({"organizations": [{"orgId", "name", "domains"?}]}, the
// answer also as [[rows...]] and a row also as [orgId, name, domains?]; other members of the
// answer or of a row skipped, one of its own given twice refused), or none when the body is not one.
std::optional<std::vector<ServiceOrganization>> parse_hub_organizations(std::string_view body);

// Reads the organizations with `access_token`, merges them and writes `link` (changed in place).
Task<Result<json::Value>> fetch_hub_organizations(HubSyncServices services, std::string access_token, HubLink& link);

// `kestrelmoor_sync`: the sync under the running service's hub lock (a tool run without the
// service has no other holder to wait for).
Task<Result<json::Value>> run_hub_sync(std::shared_ptr<RuntimeState> runtime, HubSyncServices services);

// `kestrelmoor_disconnect`: the disconnect under the same lock.
Task<Result<json::Value>> run_hub_disconnect(std::shared_ptr<RuntimeState> runtime, HubSyncServices services);

}  // namespace lanternwick
