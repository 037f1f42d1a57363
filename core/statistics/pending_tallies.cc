#include "core/statistics/pending_tallies.h"

#include <utility>

namespace lanternwick {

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
  std::string text = statistics_key({day_text(key.at), key.account, key.pool, key.client, key.folder,
                                     is_session_id(key.session) ? key.session : std::string()});
  const Tally tally = request_tally(outcome);
  std::lock_guard lock(mutex_);
  add_tally(pending_[std::move(text)], tally);
}

void PendingTallies::count_mismatch(const RequestTallyKey& key) {
  std::string text = statistics_key({day_text(key.at), key.account, key.pool, key.client, key.folder,
                                     is_session_id(key.session) ? key.session : std::string()});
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
  std::string text = statistics_key({day_text(key.at), key.account, key.pool, key.client, key.folder,
                                     is_session_id(key.session) ? key.session : std::string()});
  std::lock_guard lock(mutex_);
  add_tally(pending_[std::move(text)], figures);
}

}  // namespace lanternwick
