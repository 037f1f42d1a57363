#include "runtime/state/busy_accounts.h"

#include "core/limits/limit_evidence.h"
#include "core/usage/rotation.h"
#include "runtime/state/runtime_sets.h"

namespace lanternwick {

std::set<std::string> limited_account_set(RuntimeState& runtime, int64_t now) {
  std::set<std::string> limited = locked_text_set_a(runtime.limit_evidence().limited, now);
  merge_text_set(limited, copy_store_side_table(*runtime.store()));
  merge_text_set(limited, locked_text_set_c(runtime.kimi_usage(), now));
  return limited;
}

std::set<std::string> busy_account_set(RuntimeState& runtime, const std::vector<std::string>& extra,
                                       const std::optional<std::string>& current, int64_t now) {
  std::set<std::string> busy = limited_account_set(runtime, now);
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
