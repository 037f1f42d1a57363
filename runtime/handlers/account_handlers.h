// The answers of the account-service operations this build carries: the account value every
// answer uses for a stored account, and the `snapshot`, `status` and `monitor_status` answers.
// Answer objects list their keys in ascending byte order (a key set twice keeps the last value).
// Thread-safety: the writers are pure; the answers read the store and the runtime state through
// their own locks. Any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store/account_store.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// An object with its members in ascending byte order of their keys; of a repeated key the last
// value stays.
json::Value sorted_object(json::Value::Members members);
// The same at every depth of a value.
json::Value sort_all_objects(json::Value value);

// The eleven-key account value: every key always present, absent parts as null. An error when
// its usage does not turn into a value.
Result<json::Value> account_value(const Account& account);
// One account value per account, in the order given.
Result<json::Value> account_list_value(const std::vector<Account>& accounts);
json::Value external_identity_value(const ExternalIdentity& identity);

// The store's snapshot as answered: the stored form's members, sorted, with "device" and "user"
// on every machine row. "Snapshot unavailable." when it cannot be written.
Result<json::Value> snapshot_answer(const AccountStore& store, const std::filesystem::path& data_dir);
// Labels every object row of the answer's "machines" array with the "device" that holds the row's
// pool and the row's "user" number there ("unknown" and 1 for a pool no device record names).
void annotate_machine_devices(const std::filesystem::path& data_dir, const std::vector<Machine>& machines,
                              json::Value& answer);

// The snapshot a `snapshot` answer holds, read back as the store holds it: the machine rows'
// "device" and "user", which the store does not keep, set aside. Fails when the answer is not one.
Result<Snapshot> snapshot_of_answer(const json::Value& answer);

// The application copy of the executable at `executable`: the nearest enclosing folder (or the
// executable itself) named "<name>.app", else the folder that holds it, else its own path.
std::string app_bundle_of(const std::filesystem::path& executable);
// The same for the executable that runs (canonical where it can be made so); none when its path
// cannot be read.
std::optional<std::string> running_app_bundle();
// The copy as a window-run entry names it: the enclosing "<name>.app" folder, else the executable
// itself (never the folder that holds it); none when the running executable's path cannot be read.
std::string app_copy_of(const std::filesystem::path& executable);
std::optional<std::string> running_app_copy();

// The eleven-key status answer; never fails. `runtime` is null on the non-owner road. It reads
// "vault.json" and "keychain-too-large.json" as they are now (with a runtime state, the
// application copy is its start fact). Blocking.
json::Value status_answer(RuntimeState* runtime, const std::filesystem::path& data_dir);
// The status answer's "machine_feed": whether the feed is on, the machines it serves, how many
// seats it has lent and the whole minutes until the first of their leases ends (null: none lent).
json::Value machine_feed_summary(const MachineFeed& feed, int64_t now);

// The ten-key monitor status answer; never fails. Without a runtime state the accounts whose
// sign-in the person must renew come from the refused sign-ins saved in the data folder's
// "renewal-state.json".
json::Value monitor_status_answer(RuntimeState* runtime, AccountStore& store, const std::filesystem::path& data_dir);

}  // namespace lanternwick
