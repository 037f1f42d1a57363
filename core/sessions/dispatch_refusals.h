// The record of board dispatches this computer refused for want of room, "dispatch-refusals.json"
// of the data folder: the refusal times (oldest first, at most 2000), the newest request and
// group, how many refusals wait since room was last free and since when, and when room was found
// free again. Writers hold `lock_dispatch_refusals` (one process-wide mutex and an exclusive lock
// on "dispatch-refusals.lock") from their load to their save; readers load without it.
// Thread-safety: the lock serializes writers of every thread and process; loads and saves block
// on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace lanternwick {

inline constexpr char kDispatchRefusalsFile[] = "dispatch-refusals.json";

struct DispatchRefusals {
  std::vector<int64_t> refused;
  std::optional<std::string> newest_request;
  std::optional<int64_t> freed_at;
  uint64_t waiting = 0;
  std::optional<int64_t> waiting_since;
  std::optional<std::string> newest_group;
  friend bool operator==(const DispatchRefusals&, const DispatchRefusals&) = default;
};

// Held while it lives: the process-wide mutex, and the lock file's lock when it could be opened
// and locked (without it, the mutex alone).
class DispatchRefusalsLock {
 public:
  explicit DispatchRefusalsLock(const std::filesystem::path& data_folder);
  DispatchRefusalsLock(const DispatchRefusalsLock&) = delete;
  DispatchRefusalsLock& operator=(const DispatchRefusalsLock&) = delete;

 private:
  std::unique_lock<std::mutex> held_;
  std::optional<UniqueFd> file_;
};

inline DispatchRefusalsLock lock_dispatch_refusals(const std::filesystem::path& data_folder) {
  return DispatchRefusalsLock(data_folder);
}

// The record; the empty one for a missing, unsafe or unreadable file, one over 64 KiB, or one
// that is not an object of the record's shape (a key twice, a wrong type, trailing text).
DispatchRefusals load_dispatch_refusals(const std::filesystem::path& data_folder);

// Writes {"refused","newest_request","freed_at","waiting","waiting_since"[,"newest_group"]}
// compactly; a failure leaves the old file and is not reported.
void save_dispatch_refusals(const std::filesystem::path& data_folder, const DispatchRefusals& record);

}  // namespace lanternwick
