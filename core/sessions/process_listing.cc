#include "core/sessions/process_listing.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/saturating.h"
#include "platform/process_facts.h"
#include "platform/process_table.h"

namespace lanternwick {
namespace {

constexpr std::chrono::seconds kBusyPause{3};
constexpr double kBusyCpuSeconds = 0.3;
constexpr int64_t kFreshSecs = 59;
constexpr char kSnapshotFolder[] = "/.claude/shell-snapshots/";

int64_t unix_now_us(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count();
}

// Whole seconds from `started_us` to now; 0 when the start is not in the past.
int64_t seconds_since(uint64_t started_us, int64_t now_us) {
  if (now_us <= 0 || static_cast<uint64_t>(now_us) <= started_us) return 0;
  return static_cast<int64_t>((static_cast<uint64_t>(now_us) - started_us) / 1'000'000);
}

// The cache entry is fresh when at most 59 seconds old; a clock that went back makes it stale.
bool fresh(int64_t sampled_at, int64_t now) {
  return static_cast<uint64_t>(now) - static_cast<uint64_t>(sampled_at) <= static_cast<uint64_t>(kFreshSecs);
}

}  // namespace

std::optional<ProcessTable> list_processes(const Clock& clock) {
  std::optional<std::vector<platform::ProcessEntry>> entries = platform::list_process_entries();
  if (!entries || entries->empty()) return std::nullopt;
  const int64_t now_us = unix_now_us(clock);
  ProcessTable table;
  for (platform::ProcessEntry& entry : *entries) {
    table[entry.pid] = ProcessRow{entry.parent, seconds_since(entry.started_us, now_us), entry.cpu_seconds,
                                  std::move(entry.command)};
  }
  return table;
}

TreeActivity process_tree_activity(const ProcessTable& table, uint32_t root) {
  std::map<uint32_t, std::vector<uint32_t>> children;
  for (const auto& [pid, row] : table) children[row.parent].push_back(pid);
  TreeActivity activity;
  if (auto it = table.find(root); it != table.end()) activity.cpu_seconds = it->second.cpu_seconds;
  std::vector<uint32_t> pending = children[root];
  std::vector<uint32_t> visited;
  while (!pending.empty()) {
    const uint32_t pid = pending.back();
    pending.pop_back();
    if (std::find(visited.begin(), visited.end(), pid) != visited.end()) continue;
    visited.push_back(pid);
    auto it = table.find(pid);
    if (it == table.end()) continue;
    activity.cpu_seconds += it->second.cpu_seconds;
    if (it->second.parent == root && it->second.command.find(kSnapshotFolder) != std::string::npos) {
      activity.snapshot_shell_ages.push_back(it->second.elapsed_secs);
    }
    const std::vector<uint32_t>& below = children[pid];
    pending.insert(pending.end(), below.begin(), below.end());
  }
  return activity;
}

std::optional<uint64_t> process_start_time(int32_t pid) {
  if (pid < 0) return std::nullopt;
  return platform::process_start_time(static_cast<uint32_t>(pid));
}

std::optional<std::chrono::nanoseconds> process_age(int32_t pid, const Clock& clock) {
  const std::optional<uint64_t> started = process_start_time(pid);
  if (!started) return std::nullopt;
  const int64_t now_us = unix_now_us(clock);
  if (now_us <= 0 || static_cast<uint64_t>(now_us) <= *started) {
    // The clock stands before the start (it was set back): the time the process has run since,
    // which no clock step moves, in whole seconds.
    const std::optional<int64_t> elapsed = platform::process_elapsed_seconds(static_cast<uint32_t>(pid));
    if (!elapsed) return std::nullopt;
    return std::chrono::nanoseconds(saturating_mul(*elapsed, 1'000'000'000));
  }
  const uint64_t age_us = static_cast<uint64_t>(now_us) - *started;
  return std::chrono::nanoseconds(saturating_mul(static_cast<int64_t>(age_us), 1000));
}

std::optional<int64_t> machine_boot_time() {
  static const std::optional<int64_t> boot = platform::system_boot_time();
  return boot;
}

std::string process_command_and_environment(uint32_t pid) {
  std::string text = platform::process_command(pid);
  for (const std::string& entry : platform::process_environment(pid).value_or(std::vector<std::string>{})) {
    if (!text.empty()) text += ' ';
    text += entry;
  }
  return text;
}

BusySampler::BusySampler(const Clock& clock)
    : BusySampler(clock, [&clock] { return list_processes(clock); },
                  [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }) {}

BusySampler::BusySampler(const Clock& clock, Lister list, Pause pause)
    : clock_(clock), list_(std::move(list)), pause_(std::move(pause)) {}

std::map<int32_t, bool> BusySampler::sample(const std::vector<int32_t>& pids) {
  const int64_t now = clock_.unix_now_secs();
  std::map<int32_t, bool> answers;
  std::vector<int32_t> pending;
  {
    auto cache = cache_.lock();
    for (int32_t pid : pids) {
      auto hit = cache.poisoned() ? cache->end() : cache->find(pid);
      if (hit != cache->end() && fresh(hit->second.at, now)) {
        answers[pid] = hit->second.busy;
      } else {
        pending.push_back(pid);
      }
    }
  }
  if (pending.empty()) return answers;

  const std::optional<ProcessTable> first = list_();
  if (!first) return answers;
  std::vector<std::pair<int32_t, double>> recorded;
  for (int32_t pid : pending) {
    if (pid < 0 || !first->contains(static_cast<uint32_t>(pid))) continue;
    recorded.emplace_back(pid, process_tree_activity(*first, static_cast<uint32_t>(pid)).cpu_seconds);
  }
  if (recorded.empty()) return answers;

  pause_(kBusyPause);
  const std::optional<ProcessTable> second = list_();
  if (!second) return answers;
  std::vector<std::pair<int32_t, bool>> updates;
  for (const auto& [pid, cpu_before] : recorded) {
    if (!second->contains(static_cast<uint32_t>(pid))) continue;
    const double grown = process_tree_activity(*second, static_cast<uint32_t>(pid)).cpu_seconds - cpu_before;
    const bool busy = grown >= kBusyCpuSeconds;
    answers[pid] = busy;
    updates.emplace_back(pid, busy);
  }

  auto cache = cache_.lock();
  if (cache.poisoned()) return answers;
  std::erase_if(*cache, [now](const auto& entry) { return !fresh(entry.second.at, now); });
  for (const auto& [pid, busy] : updates) (*cache)[pid] = Sampled{busy, now};
  return answers;
}

}  // namespace lanternwick
