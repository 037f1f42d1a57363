#include "core/sessions/processor_progress.h"

#include "base/clock.h"
#include "base/mutex.h"

namespace lanternwick {
namespace {

Mutex& readings_mutex() {
  static Mutex m;
  return m;
}
std::unordered_map<uint32_t, double>& readings() {
  static std::unordered_map<uint32_t, double> table;
  return table;
}

}  // namespace

std::unordered_map<uint32_t, bool> processor_progress(const std::vector<uint32_t>& pids, const ProcessTable& table) {
  std::unordered_map<uint32_t, bool> out;
  MutexLock lock(readings_mutex());
  for (uint32_t pid : pids) {
    auto row = table.find(pid);
    if (row == table.end()) continue;
    auto [previous, fresh] = readings().try_emplace(pid, row->second.cpu_seconds);
    if (!fresh) {
      out[pid] = row->second.cpu_seconds - previous->second >= 0.3;
      previous->second = row->second.cpu_seconds;
    }
  }
  return out;
}

std::unordered_map<uint32_t, bool> processor_progress(const std::vector<uint32_t>& pids) {
  if (pids.empty()) return {};
  auto table = list_processes(system_clock());
  if (!table) return {};
  return processor_progress(pids, *table);
}

}  // namespace lanternwick
