// The board pool: the reservations of admitted starts whose sessions do not run yet
// ("board-pending.json"), the refusals of the last day ("pool-refusals.json") and the lock file
// "board-pool.lock" that serialises every read-change-write of these and of the start queue
// across processes and threads. Also the board's share of the session limit and the test of a
// folder against a group's folders.
// Thread-safety: no state. Writers hold `lock_board_pool`'s handle from before their load to after
// their save; the lock is not re-entrant, so a holder never drops a `BoardReservation`. Readers
// that only count may read without it (files are replaced whole).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/sessions/session_limit.h"
#include "platform/unique_fd.h"

namespace lanternwick {

inline constexpr int64_t kReservationSeconds = 600;

struct Pending {
  std::string id;
  int64_t at = 0;
  bool board = false;
  std::optional<uint32_t> pid;
  std::optional<std::string> lane;
  std::vector<std::string> groups;
};

struct PoolRefusal {
  int64_t at = 0;
  bool board = false;
  std::string lane;
  bool queued = false;
  std::optional<std::string> group;
  std::optional<std::string> kind;
};

// The blocking exclusive lock; none when the file cannot be opened or locked (callers go on).
std::optional<UniqueFd> lock_board_pool(const std::filesystem::path& data_folder);

// The live reservations: younger than 600 s and not of a process that is gone.
std::vector<Pending> load_board_pending(const std::filesystem::path& data_folder, int64_t now);
void save_board_pending(const std::filesystem::path& data_folder, const std::vector<Pending>& pending);

std::vector<PoolRefusal> load_pool_refusals(const std::filesystem::path& data_folder);
void record_pool_refusal(const std::filesystem::path& data_folder, const PoolRefusal& refusal, int64_t now);
void record_group_refusal(const std::filesystem::path& data_folder, bool board, const std::string& lane,
                          const std::string& group, int64_t now);

// Owns one reservation: dropping it removes the reservation under the lock, judging the others'
// age by `clock`, which outlives it. Move-only.
class BoardReservation {
 public:
  BoardReservation() = default;
  BoardReservation(std::filesystem::path data_folder, std::string id, const Clock& clock);
  BoardReservation(BoardReservation&& other) noexcept;
  BoardReservation& operator=(BoardReservation&& other) noexcept;
  BoardReservation(const BoardReservation&) = delete;
  BoardReservation& operator=(const BoardReservation&) = delete;
  ~BoardReservation();

  const std::string& id() const { return id_; }
  bool empty() const { return id_.empty(); }

 private:
  void release();
  std::filesystem::path data_folder_;
  std::string id_;
  const Clock* clock_ = nullptr;
};

void release_board_reservation(const std::filesystem::path& data_folder, const std::string& id, const Clock& clock);

std::optional<uint32_t> board_share_of_limit(const SessionLimit& limit);

// ⌈limit × min(p, 100) ÷ 100⌉ in 32 bits (an overflow counts as the largest value), at most the
// limit.
uint32_t share_of_percent(uint32_t limit, uint32_t percent);

// True when `folder` (trailing slashes dropped) equals one of `roots` or lies below one.
bool folder_within_roots(const std::optional<std::string>& folder, const std::vector<std::string>& roots);

// The compact text of the reservations and of the refusals, as their files hold them.
json::Value pending_json(const Pending& p);

}  // namespace lanternwick
