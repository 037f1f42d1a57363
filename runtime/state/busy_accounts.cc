#include "runtime/state/busy_accounts.h"

#include "core/limits/limit_evidence.h"
#include "core/usage/rotation.h"
#include "runtime/state/runtime_sets.h"

namespace lanternwick {

std::set<std::string> busy_account_set(RuntimeState& runtime, const std::vector<std::string>& extra,
                                       const std::optional<std::string>& current, int64_t now) {
  std::set<std::string> busy = locked_text_set_a(runtime.limit_evidence().limited, now);
  merge_text_set(busy, copy_store_side_table(*runtime.store()));
  merge_text_set(busy, locked_text_set_c(runtime.kimi_usage(), now));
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
