// The proxy's shared cells: values the service fills at start and may replace while the proxy
// runs, each replaced whole under its own lock, so a request sees the whole old value or the whole
// new one. The boot makes the cells, hands them to the proxy with its configuration and fills them
// once the proxy runs: the groups' salts, the deadline of the capabilities of before the
// migration, and the project folder table.
// Thread-safety: the cells may be shared and used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/guarded.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/organizations/folder_routes.h"

namespace lanternwick {

struct ProxyCells {
  std::shared_ptr<Guarded<PoolSalts>> pool_salts = std::make_shared<Guarded<PoolSalts>>();
  // Unix seconds; 0 until the start has read "capability-migration.json".
  std::shared_ptr<std::atomic<int64_t>> legacy_until = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<Guarded<std::vector<FolderRoute>>> project_folders =
      std::make_shared<Guarded<std::vector<FolderRoute>>>();
};

// Puts `value` in the cell in place of the old one; a cell an earlier holder left half changed
// keeps its old value.
template <class T>
void replace_shared_value(Guarded<T>& cell, T value) {
  auto locked = cell.lock();
  if (locked.poisoned()) return;
  *locked = std::move(value);
}

}  // namespace lanternwick
