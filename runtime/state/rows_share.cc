#include "runtime/state/rows_share.h"

#include <atomic>
#include <map>

#include "runtime/control/step_timing.h"

namespace lanternwick {
namespace {

// Paths compare component by component; a trailing separator makes no difference.
std::filesystem::path folder_key(const std::filesystem::path& folder) {
  if (!folder.has_filename() && folder.has_relative_path()) return folder.parent_path();
  return folder;
}

struct GenerationTable {
  std::atomic<uint64_t> next{1};
  Mutex lock;
  std::map<std::filesystem::path, uint64_t> marks GUARDED_BY(lock);
};

GenerationTable& generations() {
  static GenerationTable* table = new GenerationTable();
  return *table;
}

}  // namespace

std::optional<json::Value> AnswerShare::get(const std::filesystem::path& folder, const Clock& clock) const {
  MutexLock hold(entry_lock_);
  if (!entry_ || entry_->folder != folder_key(folder)) return std::nullopt;
  if (entry_->generation != rows_share_global(folder)) return std::nullopt;
  const auto now = clock.steady_now();
  const auto age = now > entry_->stored_at ? now - entry_->stored_at : std::chrono::steady_clock::duration::zero();
  if (age >= kShareFreshFor) return std::nullopt;
  return entry_->answer;
}

void AnswerShare::store(const std::filesystem::path& folder, std::chrono::steady_clock::time_point at,
                        uint64_t generation, const json::Value& answer) {
  MutexLock hold(entry_lock_);
  entry_ = Entry{folder_key(folder), at, generation, answer};
}

AnswerShare& capacity_share() {
  static AnswerShare* share = new AnswerShare("capacity_turn_ms");
  return *share;
}

AnswerShare& session_rows_share() {
  static AnswerShare* share = new AnswerShare("rows_turn_ms");
  return *share;
}

AnswerShare& recovery_share() {
  static AnswerShare* share = new AnswerShare("recovery_turn_ms");
  return *share;
}

uint64_t rows_share_global(const std::filesystem::path& folder) {
  GenerationTable& table = generations();
  MutexLock hold(table.lock);
  auto found = table.marks.find(folder_key(folder));
  return found == table.marks.end() ? 0 : found->second;
}

void bump_rows_generation(const std::filesystem::path& folder) {
  GenerationTable& table = generations();
  std::filesystem::path key = folder_key(folder);
  const uint64_t generation = table.next.fetch_add(1);
  MutexLock hold(table.lock);
  if (table.marks.size() >= kMarkedFolderLimit && table.marks.find(key) == table.marks.end()) table.marks.clear();
  table.marks[std::move(key)] = generation;
}

Task<Result<json::Value>> shared_answer(AnswerShare& share, std::filesystem::path folder, const Clock& clock,
                                        ShareComputation compute, TaskContext context) {
  if (auto fresh = share.get(folder, clock)) co_return std::move(*fresh);
  const auto asked = std::chrono::steady_clock::now();
  AsyncMutex::Guard turn = co_await share.turn().lock();
  {
    // The wait is timed on the loop, where no operation's context is installed of itself.
    ScopedTaskContext timed(context);
    record_step_ms(share.name(), asked);
  }
  // A caller that held the turn before may have stored an answer meanwhile.
  if (auto fresh = share.get(folder, clock)) co_return std::move(*fresh);
  const uint64_t generation = rows_share_global(folder);
  Result<json::Value> answer = co_await compute();
  if (answer.ok()) share.store(folder, clock.steady_now(), generation, *answer);
  co_return answer;
}

}  // namespace lanternwick
