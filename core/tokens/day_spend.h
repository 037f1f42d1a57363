// The proxy's pay-per-token spending of the UTC day: the shared `TokenSpendState` (spend per
// spend key and day, the ceiling notices for the usage monitor and the save state of
// "tokens-spend.json"), its file, and its restoration at start from that file and today's
// statistics.
//
// A spend key is a group's pool, or "token-step" for the OpenRouter token step. An entry counts
// only for the day it carries, so nothing is reset at midnight. Money is unsigned 64-bit
// micro-dollars and every sum saturates.
//
//   std::shared_ptr<TokenSpendState> spend = load_day_spend(data_folder, clock.unix_now_secs());
//   uint64_t today = spend->day_spend("pool-1", now);
//   if (spend->add_answer_spend("pool-1", now, cost, data_folder)) save_token_spend_later(spend);
//
// "tokens-spend.json" is {"day":D,"pools":{key:micros,..},"version":1}: compact, members in byte
// order, written privately; "pools" holds the persisted keys whose entry carries the day D, the
// latest day of the map.
// Thread-safety: every member may be called from any thread. The state mutex guards the map,
// notices and save flags, is held only for short in-memory steps and never across
// a file call; the save lock serializes saves and is taken before the state mutex. Neither is
// held by a store commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json_value.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/limits/token_step_rules.h"  // kTokenStepSpendKey

namespace lanternwick {

inline constexpr char kTokenSpendFileName[] = "tokens-spend.json";
inline constexpr uint64_t kTokenSpendReadLimit = 65'536;
inline constexpr size_t kMaxCeilingNotices = 64;

struct CeilingNotice {
  std::string pool;
  uint64_t spend = 0;  // the day's spend when the ceiling stopped a request
  uint32_t ceiling_cents = 0;
  friend bool operator==(const CeilingNotice&, const CeilingNotice&) = default;
};

// What the state starts with (`load_day_spend`).
struct DaySpendStart {
  std::map<std::string, std::pair<std::string, uint64_t>> day_spend;  // key -> (day, micros)
  std::set<std::string> persisted_keys;
  std::optional<std::string> read_failed_day;
};

class TokenSpendState : public std::enable_shared_from_this<TokenSpendState> {
 public:
  explicit TokenSpendState(DaySpendStart start = {});
  TokenSpendState(const TokenSpendState&) = delete;
  TokenSpendState& operator=(const TokenSpendState&) = delete;

  // The key's spend of the day of `now`; 0 without an entry of that day.
  uint64_t day_spend(std::string_view key, int64_t now) const;
  // Queues a notice once per key and day; at most 64 wait, one that does not fit is dropped but
  // the key still counts as noticed.
  void note_ceiling_reached(std::string_view key, int64_t now, uint32_t ceiling_cents, uint64_t spend);
  // The waiting notices, for the usage monitor.
  std::vector<CeilingNotice> take_notices();

  // Adds an answer's cost to the key's entry of today (replacing an entry of another day). With
  // a persist folder the key joins the file's keys and the generation grows; true then: the
  // caller starts a save (`save_token_spend_later`).
  bool add_answer_spend(const std::string& key, int64_t now, uint64_t cost,
                        const std::optional<std::filesystem::path>& persist_folder);

  // Why the pay-per-token group cannot serve at `now`, before its ceiling is compared: the day's
  // spend could not be read at start, or the last save failed. While a save failed, at most once
  // in 5 seconds `start_save` is called (without a lock held) to try again.
  enum class Health { ok, read_failed, save_failed };
  template <class StartSave>
  Health health(int64_t now, StartSave&& start_save) {
    bool retry = false;
    {
      MutexLock lock(mutex_);
      if (read_failed_day_ && *read_failed_day_ == day_for(now)) return Health::read_failed;
      if (!save_failed_) return Health::ok;
      if (now - last_retry_ > 4) {
        last_retry_ = now;
        retry = true;
      }
    }
    if (retry) start_save();
    MutexLock lock(mutex_);
    return save_failed_ ? Health::save_failed : Health::ok;
  }

  // Writes "tokens-spend.json" when something changed since the last good save or the last save
  // failed; nothing while no recording gave a data folder. Blocking.
  void save();
  bool save_failed() const;
  // The file's text as a save would write it now.
  std::string file_text() const;

  // Background saves started and not yet ended; the proxy's stop waits for 0.
  std::atomic<uint64_t> saves_in_flight{0};

 private:
  static std::string day_for(int64_t now);
  std::string file_text_locked() const REQUIRES(mutex_);

  mutable Mutex save_mutex_ ACQUIRED_BEFORE(mutex_);
  uint64_t saved_generation_ GUARDED_BY(save_mutex_) = 0;

  mutable Mutex mutex_;
  std::vector<CeilingNotice> notices_ GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> data_folder_ GUARDED_BY(mutex_);
  std::optional<std::string> read_failed_day_ GUARDED_BY(mutex_);
  std::map<std::string, std::pair<std::string, uint64_t>, std::less<>> day_spend_ GUARDED_BY(mutex_);
  std::map<std::string, std::string, std::less<>> notice_day_ GUARDED_BY(mutex_);
  int64_t last_retry_ GUARDED_BY(mutex_) = 0;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::set<std::string> persisted_keys_ GUARDED_BY(mutex_);
  bool save_failed_ GUARDED_BY(mutex_) = false;
};

// A JSON file of the data folder read under a byte limit: missing, unreadable (any metadata
// failure but absence, an unsafe or oversized file, a failed read, text that is not JSON), or
// its value.
struct FileMissing {};
struct FileUnreadable {};
using JsonFileRead = std::variant<FileMissing, FileUnreadable, json::Value>;
JsonFileRead read_json_file_limited(const std::filesystem::path& folder, const std::string& name, uint64_t limit);

// The state at start: today's figures of "tokens-spend.json" and, per group and for the token
// step, today's costs in the tallies of "statistics.json", the larger of the two per key. When
// the spend file is unreadable, or the statistics are and the spend file gave nothing of today,
// the state marks today as unreadable and the gate refuses the pay-per-token group until the
// next UTC day. Blocking.
std::shared_ptr<TokenSpendState> load_day_spend(const std::filesystem::path& data_folder, int64_t now);

}  // namespace lanternwick
