#include "core/statistics/pending_tallies.h"

#include <utility>

namespace lanternwick {
namespace {

// The pending map's key of a request: a session id that is none of ours is left out.
std::string pending_key(const RequestTallyKey& key) {
  const std::string day = day_text(key.at);
  return statistics_key(day, key.account, key.pool, key.client, key.folder,
                        is_session_id(key.session) ? std::string_view(key.session) : std::string_view());
}

}  // namespace

Tally request_tally(const RequestOutcome& outcome) {
  Tally tally;
  tally.requests = 1;
  if (outcome.status >= 200 && outcome.status <= 299) {
    tally.ok = 1;
  } else if (outcome.status == 429) {
    tally.limited = 1;
  } else {
    tally.failed = 1;
  }
  tally.input_tokens = outcome.input_tokens;
  tally.output_tokens = outcome.output_tokens;
  tally.cache_read_tokens = outcome.cache_read_tokens;
  tally.cache_write_tokens = outcome.cache_write_tokens;
  tally.cost_micros = outcome.cost_micros;
  tally.cost_estimated = outcome.cost_estimated ? 1 : 0;
  tally.mismatched = outcome.mismatched ? 1 : 0;
  return tally;
}

void PendingTallies::record(const RequestTallyKey& key, const RequestOutcome& outcome) {
  // The key is built before the lock so the lock covers one map step only.
  std::string text = pending_key(key);
  const Tally tally = request_tally(outcome);
  std::lock_guard lock(mutex_);
  add_tally(pending_[std::move(text)], tally);
}

void PendingTallies::count_mismatch(const RequestTallyKey& key) {
  std::string text = pending_key(key);
  Tally tally;
  tally.mismatched = 1;
  std::lock_guard lock(mutex_);
  add_tally(pending_[std::move(text)], tally);
}

TallyBatch PendingTallies::take() {
  TallyBatch taken;
  std::lock_guard lock(mutex_);
  taken.swap(pending_);
  return taken;
}

void PendingTallies::add(const RequestTallyKey& key, const Tally& figures) {
  std::string text = pending_key(key);
  std::lock_guard lock(mutex_);
  add_tally(pending_[std::move(text)], figures);
}

}  // namespace lanternwick
