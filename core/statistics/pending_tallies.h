// The proxy's pending request tallies: what the proxy counts while it serves, until the service
// folds them into its statistics (statistics_flush.h). The proxy calls `record` once per request
// it forwards or refuses, when it knows how the request ended and what it cost; for a streamed
// answer that is when the stream ends, so the tokens read from the stream are in the same call.
// A refusal of a peer run by another user is only counted (`count_refused_foreign_user`): it
// names no account or group.
//
//   pending.record({.at = now, .account = "acct-1", .pool = "default", .client = "claude-code",
//                   .folder = "/src/app", .session = "abc-1"},
//                  {.status = 200, .input_tokens = 1200, .output_tokens = 300, .cost_micros = 5400});
//
// The model and the provider route are not part of a tally: the key names the account (or
// "openrouter" for the token step), which already says which provider served the request.
// Thread-safety: every member may be called from any thread. The pending map is kept in shards,
// each under a short lock of its own, and a thread adds to the shard it was given first, so the
// loops that count requests at once do not queue on one lock; `take` swaps each shard out in turn
// and merges them. No other lock is taken under a shard's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/statistics/tally.h"

namespace lanternwick {

// Who a request was counted for, as texts the caller holds: a count copies none of them.
// `session` is dropped when it is not a valid session id.
struct RequestTallyView {
  int64_t at = 0;
  std::string_view account, pool, client, folder, session;
};

// The same, holding its texts (as an answer's recording keeps it until the answer ends).
struct RequestTallyKey {
  int64_t at = 0;  // Unix seconds when the request was counted; gives the UTC day
  std::string account;  // the account that served it, "openrouter" for the token step
  std::string pool;
  std::string client;
  std::string folder;   // empty when unknown
  std::string session;  // empty when none
  operator RequestTallyView() const { return {at, account, pool, client, folder, session}; }
};

// How one request ended and what it cost.
struct RequestOutcome {
  int status = 0;  // the HTTP status given to the agent; 0 for a refusal or a failed connection
  bool mismatched = false;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t cost_micros = 0;
  bool cost_estimated = false;  // the cost is an estimate, not an exact price
};

// The tally of one request: requests 1 and one of ok, limited or failed by its status.
Tally request_tally(const RequestOutcome& outcome);

// Key text to tally.
using TallyBatch = std::map<std::string, Tally>;

class PendingTallies {
 public:
  PendingTallies();

  void record(const RequestTallyView& key, const RequestOutcome& outcome);
  // One more request whose folder or launch group belongs to another group; no request counted.
  void count_mismatch(const RequestTallyView& key);
  void count_refused_foreign_user() { refused_foreign_user_.fetch_add(1, std::memory_order_relaxed); }

  // The whole pending map, leaving an empty one: each tally is taken exactly once.
  TallyBatch take();
  // The refusal count since the last call, reset to zero in the same step.
  uint64_t take_refused_foreign_user() { return refused_foreign_user_.exchange(0); }

  // Adds figures to the key's tally as they are, no request counted: the tokens and cost that an
  // answer's tap reads once the answer has ended, for a request counted on its own.
  void add(const RequestTallyView& key, const Tally& figures);

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mutex;
    TallyBatch pending;  // guarded by mutex
    uint64_t takes = 0;  // guarded by mutex; every take leaves a new map
  };
  // Adds `tally` under the key's text in the calling thread's shard.
  void add_here(const RequestTallyView& key, const Tally& tally);

  std::array<Shard, kShards> shards_;
  uint64_t id_ = 0;  // tells this instance apart from any other, for the entries threads keep
  std::atomic<uint64_t> refused_foreign_user_{0};
};

}  // namespace lanternwick
