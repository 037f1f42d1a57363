// Shared answers of read operations that many callers ask for at once. A share keeps the last
// answer computed for one data folder; callers for the same folder that arrive while it is being
// computed wait their turn (in arrival order) and take it, and callers within 3 seconds after it
// was stored get a copy, unless the folder was marked as changed since the computation began.
// Operations that change sessions mark their data folder (`bump_rows_generation`) at the start
// of their work. Answers are kept as computed; hiding isolated names stays with every reply.
// Thread-safety: any thread. Lock order: a share's turn, its entry lock, the generation table's
// lock; no plain lock is held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/async_sync.h"
#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/mutex.h"
#include "base/result.h"

namespace lanternwick {

// How long a stored answer is handed out.
inline constexpr std::chrono::seconds kShareFreshFor{3};
// Marking a folder beyond this many forgets every mark first.
inline constexpr size_t kMarkedFolderLimit = 1024;

class AnswerShare {
 public:
  // `name` is the step label under which a caller's wait for the turn is timed.
  explicit AnswerShare(std::string name) : name_(std::move(name)) {}
  AnswerShare(const AnswerShare&) = delete;
  AnswerShare& operator=(const AnswerShare&) = delete;

  const std::string& name() const { return name_; }
  AsyncMutex& turn() { return turn_; }

  // A copy of the stored answer when it is fresh for `folder`.
  std::optional<json::Value> get(const std::filesystem::path& folder, const Clock& clock) const;
  void store(const std::filesystem::path& folder, std::chrono::steady_clock::time_point at, uint64_t generation,
             const json::Value& answer);

 private:
  struct Entry {
    std::filesystem::path folder;
    std::chrono::steady_clock::time_point stored_at;
    uint64_t generation = 0;
    json::Value answer;
  };

  const std::string name_;
  AsyncMutex turn_;
  mutable Mutex entry_lock_;
  std::optional<Entry> entry_ GUARDED_BY(entry_lock_);
};

// The shares of `capacity` reads, of `session_rows` and of `recovery`, for the life of the process.
AnswerShare& capacity_share();
AnswerShare& session_rows_share();
AnswerShare& recovery_share();

// The folder's generation: that of its last mark, 0 when it has none.
uint64_t rows_share_global(const std::filesystem::path& folder);

// Marks the folder as changed: answers stored for it before now are stale.
void bump_rows_generation(const std::filesystem::path& folder);

using ShareComputation = std::function<Task<Result<json::Value>>()>;

// The shared answer, or `compute`'s; only a successful answer is stored. One computation of a
// share runs at a time, for any folder. A caller that waited for the turn has the wait timed
// into the measurements of `context` under the share's name.
Task<Result<json::Value>> shared_answer(AnswerShare& share, std::filesystem::path folder, const Clock& clock,
                                        ShareComputation compute, TaskContext context = {});

}  // namespace lanternwick
