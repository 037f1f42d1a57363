// The provider half of the usage gate: provider holds (kept across restarts in
// "usage-provider-holds.json", with strikes that lengthen closely following rate limits: 15
// minutes, 30, an hour, or the provider's own retry-after) and the pacing of usage checks per
// provider (a token bucket, two concurrent-check permits, a confirm check at most once a minute).
// Pacing lives in memory only. All times are Unix seconds; sums and differences saturate.
// Thread-safety: any thread. Each field has its own lock and an operation holds one at a time,
// except that a change of the provider holds writes the file under the holds lock (taking the
// path lock briefly inside it) so the file follows the order of the changes. Setting and ending
// a hold writes a file: callers on a loop go through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/async_sync.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/log/event_log.h"

namespace lanternwick {

inline constexpr std::string_view kUsageRateLimited =
    "Usage checks are rate limited by the provider. Lanternwick waits before the next one.";
inline constexpr std::string_view kUsagePaced =
    "Usage checks of this provider are paced to keep its usage endpoint answering. Try again in a minute.";

inline constexpr int64_t kLongestHold = 604'800;  // seven days

// Saturating time arithmetic.
int64_t add_secs(int64_t a, int64_t b);
int64_t sub_secs(int64_t a, int64_t b);

enum class UsageCheckKind : uint8_t { scheduled = 0, requested = 1, confirm = 2 };

struct ProviderHold {
  int64_t until = 0;
  int64_t recorded_at = 0;
  uint32_t strikes = 1;
  friend bool operator==(const ProviderHold&, const ProviderHold&) = default;
};

struct PacingBucket {
  int64_t tokens = 0;
  int64_t refilled_at = 0;
  friend bool operator==(const PacingBucket&, const PacingBucket&) = default;
};

class UsageBudget {
 public:
  // `log` null: the process's event log.
  explicit UsageBudget(EventLog* log = nullptr) : log_(log) {}

  // Reads the provider holds of `path` (missing or too large: none, quietly; unreadable: none and
  // "usage_holds_unreadable" {outcome: "provider"}) and keeps `path` for later saves.
  void load_provider_holds(const std::filesystem::path& path, int64_t now);

  // Whether `provider` is held at `now` (a hold recorded in the future is re-based in memory).
  bool lookup(std::string_view provider, int64_t now);
  // A rate-limited answer: strikes, back-off, the longer of back-off and retry-after; saved at once.
  void hold_provider(std::string_view provider, int64_t now, bool has_retry_after, int64_t retry_after);
  // An answer that was not a rate limit, to a request sent at `sent_at`: ends an older hold.
  void end_provider_hold(std::string_view provider, int64_t sent_at);
  std::map<std::string, ProviderHold> provider_holds() const;

  // Nothing when a check of `kind` may run now, else the message for the person.
  std::optional<std::string> pace(std::string_view provider, UsageCheckKind kind, int64_t now);
  // The provider's shared two permits.
  std::shared_ptr<AsyncSemaphore> permits(std::string_view provider);
  bool confirm_allowed(std::string_view provider, int64_t now);
  std::optional<PacingBucket> bucket(std::string_view provider) const;

 private:
  void save_locked() REQUIRES(holds_mutex_);
  void emit(std::string_view name, std::initializer_list<EventField> fields);

  EventLog* log_;
  mutable Mutex path_mutex_;
  std::optional<std::filesystem::path> path_ GUARDED_BY(path_mutex_);
  mutable Mutex buckets_mutex_;
  std::map<std::string, PacingBucket, std::less<>> buckets_ GUARDED_BY(buckets_mutex_);
  mutable Mutex holds_mutex_;
  std::map<std::string, ProviderHold, std::less<>> holds_ GUARDED_BY(holds_mutex_);
  Mutex permits_mutex_;
  std::map<std::string, std::shared_ptr<AsyncSemaphore>, std::less<>> permits_ GUARDED_BY(permits_mutex_);
  Mutex confirm_mutex_;
  std::map<std::string, int64_t, std::less<>> confirmed_at_ GUARDED_BY(confirm_mutex_);
};

}  // namespace lanternwick
