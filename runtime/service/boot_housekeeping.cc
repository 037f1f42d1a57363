#include "runtime/service/boot_housekeeping.h"

#include <algorithm>

#include "core/accounts/sign_in_split.h"
#include "core/files/abandoned_temporaries.h"
#include "core/kimi/kimi_sign_in.h"
#include "core/log/event_log.h"
#include "core/logins/sign_in_leftovers.h"
#include "core/remote/machine_groups.h"
#include "core/remote/targets.h"
#include "runtime/control/owner_version.h"

namespace lanternwick {
namespace {

// The first adoption of the accounts living elsewhere into their machines' groups, once per data
// folder: an applied run writes "machine-groups.json"; a failed one is tried at the next boot.
void adopt_machine_groups_once(RuntimeState& runtime) {
  AccountStore& store = *runtime.store();
  auto snapshot = read_store(store);
  if (!snapshot.ok() || !machine_groups_adoption_due(runtime.data_dir(), **snapshot)) return;
  auto ran = machine_groups(runtime.data_dir(), store, true, std::max<int64_t>(store.clock().unix_now_secs(), 0),
                            [](const std::string& machine) { return target_identity(machine); });
  if (!ran.ok()) return;
  auto count = [&](std::string_view key) {
    const json::Value* list = ran->find(key);
    return static_cast<int64_t>(list && list->is_array() ? list->items().size() : 0);
  };
  log_event("machine_groups", {{"placed", count("placed")}, {"unplaced", count("unplaced") + count("failed")}});
}

}  // namespace

void boot_state_housekeeping(RuntimeState& runtime) {
  AccountStore& store = *runtime.store();
  adopt_machine_groups_once(runtime);
  (void)run_sign_in_split(runtime.data_dir(), store, kLanternwickVersion);
  (void)remove_kimi_login_leftovers(runtime.data_dir(), store);
  (void)remove_login_leftovers(runtime.data_dir(), store.clock());
  (void)remove_abandoned_temporaries(runtime.data_dir(), store.clock());
}

}  // namespace lanternwick
