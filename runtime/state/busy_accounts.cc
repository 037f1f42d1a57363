#include "runtime/state/busy_accounts.h"

#include "core/limits/limit_evidence.h"
#include "core/usage/rotation.h"

namespace lanternwick {

std::set<std::string> busy_account_set(RuntimeState& runtime, const std::vector<std::string>& extra,
                                       const std::optional<std::string>& current, int64_t now) {
  std::set<std::string> busy = accounts_limited_after(runtime.limit_evidence(), now);
  for (const std::string& id : copy_store_side_table(*runtime.store())) busy.insert(id);
  for (const std::string& id : extra) {
    if (id != current) busy.insert(id);
  }
  auto failures = runtime.rotation_failures().lock();
  if (failures.poisoned()) return busy;
  std::erase_if(*failures, [&](const auto& entry) { return entry.second <= now; });
  for (const auto& [id, until] : *failures) {
    if (id != current) busy.insert(id);
  }
  return busy;
}

}  // namespace lanternwick
