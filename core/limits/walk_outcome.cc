#include "core/limits/walk_outcome.h"

#include "base/mutex.h"
#include "core/files/spend_file_lock.h"
#include "core/limits/fallback_walk_records.h"
#include "core/limits/spend_file.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "core/store/store_events.h"

namespace lanternwick {
namespace {

// 1 to 64 ASCII letters, digits, ".", ":", "-" or "_".
bool is_record_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == ':' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The last hand-over, or none when a text of it breaks the record-text rule.
std::optional<LastHandover> last_handover_of(std::string_view workflow, int64_t now, const ExecutorWalkResult& result) {
  if (!is_workflow_id(workflow) || !is_record_text(result.outcome)) return std::nullopt;
  LastHandover handover{now, std::string(workflow), result.outcome, {}};
  for (size_t i = 0; i < result.refused.size() && i < kSkippedKept; ++i) {
    // A cut agent word of record characters is its first 64 bytes.
    std::string agent = result.refused[i].first.substr(0, 64);
    if (!is_record_text(agent) || !is_record_text(result.refused[i].second)) return std::nullopt;
    handover.skipped.push_back(SkippedAgent{std::move(agent), result.refused[i].second});
  }
  return handover;
}

void record_last_handover(const std::filesystem::path& data_dir, LastHandover handover, int64_t now) {
  bool unwritten = false;
  {
    MutexLock lock(spend_file_mutex());
    Result<SpendFile> read = load_spend_file(data_dir);
    if (!read.ok()) return;
    SpendFile changed = *read;
    prune_spend_file(changed, nullptr, now);
    changed.last_handover = std::move(handover);
    if (!same_spend_file(changed, *read)) unwritten = !write_spend_file(data_dir, changed).ok();
  }
  if (unwritten) log_event("spend_gate", {{"record", "unwritten"}});
}

}  // namespace

void record_walk_outcome(const std::filesystem::path& data_dir, AccountStore& store, std::string_view workflow,
                         int64_t now, const ExecutorWalkResult& result) {
  log_event("fallback", {{"outcome", result.outcome}});
  if (std::optional<LastHandover> handover = last_handover_of(workflow, now, result)) {
    record_last_handover(data_dir, std::move(*handover), now);
  }
  const FallbackWalk walk = build_fallback_walk(now, workflow, result.passed_over, result.selected);
  if (!record_fallback_walk(data_dir, walk).ok()) log_event("fallback", {{"walk", "unwritten"}});
  store.raise_change_counter();
  (void)append_store_event(store, "fallback", std::nullopt, result.outcome == "offered" ? "offered" : "failed");
}

}  // namespace lanternwick
