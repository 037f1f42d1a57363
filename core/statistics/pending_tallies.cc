#include "core/statistics/pending_tallies.h"

#include <limits>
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

namespace {

// The last key the calling thread counted, with its text: a key that its shard holds already
// then costs no allocation. A loop counts request after request under one key, each answer twice
// (its status, then its tokens), so the text is written anew only when the day or a part differs
// from the last key's; the day is compared as a number of days. While the key stays, the entry it
// was counted in is kept too, until its shard's map is taken.
struct KeptKey {
  int64_t days = std::numeric_limits<int64_t>::min();
  std::string account, pool, client, folder, session;
  std::string text;
  uint64_t tallies = 0;  // the `PendingTallies` whose entry is kept; 0 for none
  uint64_t takes = 0;    // its shard's takes when the entry was found
  TallyBatch::iterator entry;
};

KeptKey& kept_key(const RequestTallyView& key) {
  thread_local KeptKey kept;
  const int64_t days = unix_day(key.at);
  if (days == kept.days && key.account == kept.account && key.pool == kept.pool && key.client == kept.client &&
      key.folder == kept.folder && key.session == kept.session) {
    return kept;
  }
  kept.days = days;
  kept.account = key.account;
  kept.pool = key.pool;
  kept.client = key.client;
  kept.folder = key.folder;
  kept.session = key.session;
  write_statistics_key({day_text(key.at), key.account, key.pool, key.client, key.folder,
                        is_session_id(key.session) ? key.session : std::string_view()},
                       kept.text);
  kept.tallies = 0;
  return kept;
}

// The shard of the calling thread: threads are given the shards in turn as they first count.
size_t thread_shard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

PendingTallies::PendingTallies() {
  static std::atomic<uint64_t> next{1};
  id_ = next.fetch_add(1, std::memory_order_relaxed);
}

// Each key is built before the lock so the lock covers one map step only.
void PendingTallies::add_here(const RequestTallyView& key, const Tally& tally) {
  KeptKey& kept = kept_key(key);
  Shard& shard = shards_[thread_shard(kShards)];
  std::lock_guard lock(shard.mutex);
  if (kept.tallies != id_ || kept.takes != shard.takes) {
    auto it = shard.pending.find(kept.text);
    if (it == shard.pending.end()) it = shard.pending.emplace(kept.text, Tally{}).first;
    kept.tallies = id_;
    kept.takes = shard.takes;
    kept.entry = it;
  }
  add_tally(kept.entry->second, tally);
}

void PendingTallies::record(const RequestTallyView& key, const RequestOutcome& outcome) {
  add_here(key, request_tally(outcome));
}

void PendingTallies::count_mismatch(const RequestTallyView& key) {
  Tally tally;
  tally.mismatched = 1;
  add_here(key, tally);
}

void PendingTallies::add(const RequestTallyView& key, const Tally& figures) { add_here(key, figures); }

TallyBatch PendingTallies::take() {
  TallyBatch taken;
  for (Shard& shard : shards_) {
    TallyBatch part;
    {
      std::lock_guard lock(shard.mutex);
      part.swap(shard.pending);
      ++shard.takes;  // the entries threads keep are in `part` now
    }
    taken.merge(part);  // what is left in `part` is under keys `taken` holds already
    for (const auto& [key, tally] : part) add_tally(taken[key], tally);
  }
  return taken;
}

}  // namespace lanternwick
