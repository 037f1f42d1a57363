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

namespace {

// The key's text, written into a text the calling thread keeps: a key that its shard holds
// already then costs no allocation. A loop counts request after request under one key, each
// answer twice (its status, then its tokens), so the text is written anew only when the day or
// a part differs from the last key's.
const std::string& key_text(const RequestTallyView& key) {
  struct Kept {
    std::string day, account, pool, client, folder, session;
    std::string text;
  };
  thread_local Kept kept;
  const std::string day = day_text(key.at);
  if (day == kept.day && key.account == kept.account && key.pool == kept.pool && key.client == kept.client &&
      key.folder == kept.folder && key.session == kept.session) {
    return kept.text;
  }
  kept.day = day;
  kept.account = key.account;
  kept.pool = key.pool;
  kept.client = key.client;
  kept.folder = key.folder;
  kept.session = key.session;
  write_statistics_key({day, key.account, key.pool, key.client, key.folder,
                        is_session_id(key.session) ? key.session : std::string_view()},
                       kept.text);
  return kept.text;
}

// The shard of the calling thread: threads are given the shards in turn as they first count.
size_t thread_shard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

// Each key is built before the lock so the lock covers one map step only.
void PendingTallies::add_here(const RequestTallyView& key, const Tally& tally) {
  const std::string& text = key_text(key);
  Shard& shard = shards_[thread_shard(kShards)];
  std::lock_guard lock(shard.mutex);
  auto it = shard.pending.find(text);
  if (it == shard.pending.end()) it = shard.pending.emplace(text, Tally{}).first;
  add_tally(it->second, tally);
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
    }
    taken.merge(part);  // what is left in `part` is under keys `taken` holds already
    for (const auto& [key, tally] : part) add_tally(taken[key], tally);
  }
  return taken;
}

}  // namespace lanternwick
