#include "runtime/state/usage_budget.h"

#include <algorithm>
#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "runtime/state/holds_file.h"

namespace lanternwick {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kProviderFileLimit = 16'384;
constexpr int64_t kBucketCapacity = 120;
constexpr int64_t kCheckCost = 30;
constexpr int64_t kConfirmInterval = 60;
constexpr size_t kPermitsPerProvider = 2;

bool known_provider(std::string_view name) { return name == "claude" || name == "codex"; }

std::optional<std::map<std::string, ProviderHold>> parse_provider_file(std::string_view bytes) {
  auto value = json::read_strict(bytes);
  if (!value.ok()) return std::nullopt;
  auto top = holds_file::record(*value, {"version", "providers"});
  uint64_t version = 0;
  if (!top || !(*top)[0]->get_u64(version) || version > std::numeric_limits<uint32_t>::max() || version != 1 ||
      !(*top)[1]->is_object()) {
    return std::nullopt;
  }
  std::map<std::string, ProviderHold> out;
  for (const auto& member : (*top)[1]->members()) {
    auto fields = holds_file::record(member.value, {"until", "recorded_at", "strikes"});
    ProviderHold hold;
    uint64_t strikes = 0;
    if (!fields || !(*fields)[0]->get_i64(hold.until) || !(*fields)[1]->get_i64(hold.recorded_at) ||
        !(*fields)[2]->get_u64(strikes) || strikes > std::numeric_limits<uint32_t>::max()) {
      return std::nullopt;
    }
    hold.strikes = static_cast<uint32_t>(strikes);
    out[member.key] = hold;
  }
  return out;
}

}  // namespace

int64_t add_secs(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : std::numeric_limits<int64_t>::min();
  return out;
}

int64_t sub_secs(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : std::numeric_limits<int64_t>::min();
  return out;
}

void UsageBudget::emit(std::string_view name, std::initializer_list<EventField> fields) {
  if (log_) {
    log_->log(name, std::span<const EventField>(fields.begin(), fields.size()));
  } else {
    log_event(name, fields);
  }
}

void UsageBudget::load_provider_holds(const std::filesystem::path& path, int64_t now) {
  auto bytes = read_private_file(path.string(), kProviderFileLimit);
  if (bytes.ok()) {
    auto parsed = parse_provider_file(*bytes);
    if (!parsed) {
      emit("usage_holds_unreadable", {{"outcome", "provider"}});
    } else {
      MutexLock lock(holds_mutex_);
      for (const auto& [name, hold] : *parsed) {
        if (!known_provider(name) || hold.until <= hold.recorded_at) continue;
        if (!(hold.until > now || hold.recorded_at > add_secs(now, 60))) continue;
        // A hold still running by the file is kept even when its seven-day cut has passed: it
        // holds nothing then, yet the next rate limit counts it as the one just before.
        ProviderHold kept = hold;
        kept.until = std::min(hold.until, add_secs(hold.recorded_at, kLongestHold));
        holds_[name] = kept;
      }
    }
  }
  MutexLock lock(path_mutex_);
  path_ = path;
}

bool UsageBudget::lookup(std::string_view provider, int64_t now) {
  MutexLock lock(holds_mutex_);
  auto it = holds_.find(provider);
  if (it == holds_.end()) return false;
  ProviderHold& hold = it->second;
  if (hold.recorded_at > add_secs(now, 60)) {
    const int64_t remaining = hold.until >= hold.recorded_at ? sub_secs(hold.until, hold.recorded_at) : 0;
    hold.recorded_at = now;
    hold.until = add_secs(now, remaining);
  }
  return now < hold.until;
}

void UsageBudget::hold_provider(std::string_view provider, int64_t now, bool has_retry_after, int64_t retry_after) {
  int64_t seconds = 0;
  uint32_t strikes = 1;
  {
    MutexLock lock(holds_mutex_);
    auto it = holds_.find(provider);
    std::optional<ProviderHold> stored;
    if (it != holds_.end()) stored = it->second;
    if (stored) {
      if (now < stored->until) {
        strikes = std::max<uint32_t>(stored->strikes, 1);
      } else if (sub_secs(now, stored->until) <= sub_secs(stored->until, stored->recorded_at)) {
        strikes = stored->strikes == std::numeric_limits<uint32_t>::max() ? stored->strikes : stored->strikes + 1;
      }
    }
    const uint32_t doublings = std::min<uint32_t>(strikes - 1, 16);
    const int64_t backoff = std::min<int64_t>(int64_t{900} << doublings, 3600);
    int64_t duration = backoff;
    if (has_retry_after) duration = std::max(backoff, std::clamp<int64_t>(retry_after, 0, kLongestHold));
    int64_t until = add_secs(now, duration);
    if (stored && stored->until > now && stored->until > until) until = stored->until;
    holds_[std::string(provider)] = ProviderHold{until, now, strikes};
    save_locked();
    seconds = sub_secs(until, now);
  }
  emit("usage_provider_held", {{"provider", provider}, {"seconds", seconds}, {"strikes", static_cast<int64_t>(strikes)}});
}

void UsageBudget::end_provider_hold(std::string_view provider, int64_t sent_at) {
  MutexLock lock(holds_mutex_);
  auto it = holds_.find(provider);
  if (it == holds_.end() || it->second.recorded_at >= sent_at) return;
  holds_.erase(it);
  save_locked();
}

std::map<std::string, ProviderHold> UsageBudget::provider_holds() const {
  MutexLock lock(holds_mutex_);
  return {holds_.begin(), holds_.end()};
}

void UsageBudget::save_locked() {
  std::optional<std::filesystem::path> path;
  {
    MutexLock lock(path_mutex_);
    path = path_;
  }
  if (!path) return;
  std::string out = R"({"version":1,"providers":{)";
  bool first = true;
  for (const auto& [name, hold] : holds_) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, name);
    out += R"(:{"until":)" + std::to_string(hold.until) + R"(,"recorded_at":)" + std::to_string(hold.recorded_at) +
           R"(,"strikes":)" + std::to_string(hold.strikes) + "}";
  }
  out += "}}";
  if (!write_private_file(path->string(), out).ok()) emit("usage_holds_unsaved", {{"outcome", "provider"}});
}

std::optional<std::string> UsageBudget::pace(std::string_view provider, UsageCheckKind kind, int64_t now) {
  if (lookup(provider, now)) return std::string(kUsageRateLimited);
  if (kind == UsageCheckKind::confirm) {
    MutexLock lock(confirm_mutex_);
    auto it = confirmed_at_.find(provider);
    if (it != confirmed_at_.end()) {
      const int64_t since = sub_secs(now, it->second);
      if (since >= 0 && since < kConfirmInterval) return std::string(kUsagePaced);
    }
  }
  if (kind == UsageCheckKind::scheduled && permits(provider)->available() == 0) return std::string(kUsagePaced);
  {
    MutexLock lock(buckets_mutex_);
    auto it = buckets_.find(provider);
    if (it == buckets_.end()) {
      it = buckets_.emplace(std::string(provider), PacingBucket{kBucketCapacity, now}).first;
    } else {
      const int64_t elapsed = std::max<int64_t>(sub_secs(now, it->second.refilled_at), 0);
      const int64_t credit = add_secs(it->second.tokens, elapsed);
      it->second.tokens = std::min(credit, kBucketCapacity);
      it->second.refilled_at = now;
      const int64_t floor = kind == UsageCheckKind::scheduled ? kCheckCost : -90;
      if (credit < floor) return std::string(kUsagePaced);
    }
    it->second.tokens -= kCheckCost;
  }
  if (kind == UsageCheckKind::confirm) {
    MutexLock lock(confirm_mutex_);
    confirmed_at_[std::string(provider)] = now;
  }
  return std::nullopt;
}

std::shared_ptr<AsyncSemaphore> UsageBudget::permits(std::string_view provider) {
  MutexLock lock(permits_mutex_);
  auto& slot = permits_[std::string(provider)];
  if (!slot) slot = std::make_shared<AsyncSemaphore>(kPermitsPerProvider);
  return slot;
}

bool UsageBudget::confirm_allowed(std::string_view provider, int64_t now) {
  MutexLock lock(confirm_mutex_);
  auto it = confirmed_at_.find(provider);
  if (it == confirmed_at_.end()) return true;
  return sub_secs(now, it->second) > kConfirmInterval - 1 || it->second > now;
}

std::optional<PacingBucket> UsageBudget::bucket(std::string_view provider) const {
  MutexLock lock(buckets_mutex_);
  auto it = buckets_.find(provider);
  if (it == buckets_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lanternwick
