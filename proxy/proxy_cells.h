// The proxy's shared cells: values the service fills at start and may replace while the proxy
// runs, and the few counters every request shares. Each table is replaced whole under its own
// lock, so a request sees the whole old value or the whole new one and holds no lock while it
// works. The boot makes the cells, hands them to the proxy with its configuration and fills them
// once the proxy runs: the groups' salts, the deadline of the capabilities made from the token
// (the capabilities of before the migration), and the project folder table. The further and
// launch capabilities of each group, the Codex folder groups and the folder bindings are read by
// admission; an unfilled one reads as empty.
// - `ProxyCells` is a set of shared references: copies share the same cells.
// - The 64 request slots: one permit per request in progress, taken without waiting at admission
//   and held until the request's answer has ended.
//
//   ProxyCells cells;                           // handed to the proxy in ProxyConfig::cells
//   cells.pool_salts->store(read_pool_salts(data_dir));
//   cells.folder_bindings->store(FolderBindings{...});
//
// Thread-safety: the cells may be shared and used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/organizations/folder_routes.h"
#include "proxy/request_slots.h"

namespace lanternwick {

// A table read whole and replaced whole: readers take the current value (a shared pointer,
// copied under a short lock), writers swap in a new one.
template <class T>
class SharedCell {
 public:
  SharedCell() : value_(std::make_shared<const T>()) {}
  std::shared_ptr<const T> load() const { return value_.copy(); }
  T copy() const { return *load(); }
  void store(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    value_.with([&](auto& current) { current.swap(next); });
    version_.fetch_add(1, std::memory_order_release);
  }
  // Counts the stores; moves only after the stored value can be loaded.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  Guarded<std::shared_ptr<const T>> value_;
  std::atomic<uint64_t> version_{0};
};

// One reader's copy of a cell's value, loaded again only after the cell's version moved: a reader
// kept per loop reads the cell without its lock and without counting on its shared pointer. The
// reference `read` gives holds until the reader's next `read`; a reader belongs to one loop and is
// read with one cell.
template <class T>
class KeptCell {
 public:
  const T& read(const SharedCell<T>& cell) {
    const uint64_t version = cell.version();
    if (!value_ || version != version_) {
      value_ = cell.load();
      version_ = version;
    }
    return *value_;
  }

 private:
  std::shared_ptr<const T> value_;
  uint64_t version_ = 0;
};

// The cell's value: `kept` where the caller's loop keeps it (`KeptCell`), else loaded from the
// cell into `held`, which the caller holds while it reads the value.
template <class T>
const T& kept_or_loaded(const T* kept, const SharedCell<T>& cell, std::shared_ptr<const T>& held) {
  if (kept) return *kept;
  held = cell.load();
  return *held;
}

// Which folder a capability or bearer token stands for, the bound folders, and the groups each
// folder belongs to.
struct FolderBindings {
  // capability or bearer token -> folder path; looked up by the request's views of them
  std::map<std::string, std::string, std::less<>> folder_of;
  std::vector<std::string> folders;
  std::map<std::string, std::set<std::string>> groups_of;  // folder path -> group ids
};

// A capability that admits requests on a group's route for another group, the launch group.
struct LaunchCapability {
  std::string capability;
  std::string launch_group;
};

using PoolCapabilities = std::map<std::string, std::vector<std::string>>;          // group -> capabilities
using LaunchCapabilities = std::map<std::string, std::vector<LaunchCapability>>;  // route group -> launches

// A folder of the automatic Codex route and the group its requests serve.
struct FolderGroup {
  std::string folder;
  std::string group;
};

inline constexpr size_t kRequestSlots = 64;

struct ProxyCells {
  std::shared_ptr<SharedCell<PoolSalts>> pool_salts = std::make_shared<SharedCell<PoolSalts>>();
  // Unix seconds before which the group capabilities made from the token are admitted; no
  // deadline until the start has read "capability-migration.json".
  std::shared_ptr<std::atomic<int64_t>> legacy_until =
      std::make_shared<std::atomic<int64_t>>(std::numeric_limits<int64_t>::max());
  std::shared_ptr<SharedCell<PoolCapabilities>> pool_capabilities = std::make_shared<SharedCell<PoolCapabilities>>();
  std::shared_ptr<SharedCell<LaunchCapabilities>> launch_capabilities =
      std::make_shared<SharedCell<LaunchCapabilities>>();
  std::shared_ptr<SharedCell<std::optional<std::vector<FolderGroup>>>> codex_folder_groups =
      std::make_shared<SharedCell<std::optional<std::vector<FolderGroup>>>>();
  std::shared_ptr<SharedCell<FolderBindings>> folder_bindings = std::make_shared<SharedCell<FolderBindings>>();
  // While set every request is refused: the application restarts to finish an update.
  std::shared_ptr<std::atomic<bool>> restarting = std::make_shared<std::atomic<bool>>(false);
  // Unix seconds at which the latest request took a slot.
  std::shared_ptr<std::atomic<int64_t>> last_request_at = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<RequestSlots> request_slots = std::make_shared<RequestSlots>(kRequestSlots);
};

}  // namespace lanternwick
