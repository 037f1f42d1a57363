// What the proxy's account choice reads, kept per runtime loop so that a request whose store and
// credentials did not change chooses its account without leaving its loop (and beside it the
// proxy cells' tables that admission and intake read, each loaded again only once replaced): the published
// `Snapshot` (read again only after the store published another, `published_generation`), the
// groups' selected records in it (worked out again with each new snapshot), and the
// credentials of the accounts chosen on that loop (dropped whole once any credential was written
// or deleted, the credential handle's `write_generation`). A renewed, replaced or deleted
// sign-in, a removed, disabled or moved account, a changed selection: the next request after the
// change's commit reads the new state.
//
//   LoopChoiceCache* cache = state.choice_cache->here();
//   auto snapshot = cache ? cache->snapshot() : nullptr;
//   auto serving = serving_account(cache, store, *account);  // shared: no copy per request
//
// The account and its credential are kept together, shared with the requests they serve; the
// record is copied again only after the loop read a new `Snapshot`.
// Credentials live in memory only, never logged or written.
// Loops: one `LoopChoiceCache` per loop of the runtime the proxy started on; only that loop's
// handlers use it (its worker, or its stand-in while the worker is in a bridged step), never a
// bridged step itself, and no reference into it is kept across a co_await or a bridged step.
// The common path takes no lock: two atomic loads. Reading a new `Snapshot` takes the
// published-snapshot lock for a pointer copy; reading a credential that is not kept goes through
// the blocking bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/async_runtime.h"
#include "core/accounts/account_selection.h"
#include "core/records/credential.h"
#include "core/store/account_store.h"
#include "proxy/proxy_cells.h"

namespace lanternwick {

class LoopChoiceCache {
 public:
  explicit LoopChoiceCache(std::shared_ptr<const AccountStore> store) : store_(std::move(store)) {}

  // The published `Snapshot`; null when the store cannot be read.
  std::shared_ptr<const Snapshot> snapshot();
  // `account` with its kept credential while it may serve: enabled, kept for its provider and
  // kind, not expired at `now`. The record is `account` as it stands.
  std::shared_ptr<const AccountWithCredential> serving(const Account& account, int64_t now);
  // The group's selected serving record in the `Snapshot` last returned by `snapshot()`
  // (`selected_serving_record`), worked out once for each snapshot the cache holds.
  const Account* selected_record(Provider provider, const std::string& group);
  // The credential handle's write generation, read before a credential read whose result is kept.
  uint64_t credential_generation() const;
  // Keeps `serving`, whose credential was read after `generation` was taken, unless a write came
  // after it; `account` is the record it was made from.
  void keep(const Account& account, uint64_t generation, std::shared_ptr<const AccountWithCredential> serving);

  // The proxy cells' tables the request path reads, as this loop keeps them (`KeptCell`).
  KeptCell<PoolSalts> pool_salts;
  KeptCell<PoolCapabilities> pool_capabilities;
  KeptCell<LaunchCapabilities> launch_capabilities;
  KeptCell<FolderBindings> folder_bindings;

 private:
  struct Kept {
    Provider provider;
    AccountKind kind;
    std::shared_ptr<const AccountWithCredential> serving;
    // The record of the cache's snapshot that `serving` copied, while that snapshot is held
    // (`snapshot_read` equals `snapshot_reads_`); null until a request asks for it.
    const Account* record;
    uint64_t snapshot_read;
  };
  void drop_credentials_if_written();

  // A group's selected record, of the snapshot read `snapshot_read`.
  struct Selected {
    Provider provider;
    std::string group;
    const Account* record;
    uint64_t snapshot_read;
  };

  std::shared_ptr<const AccountStore> store_;
  std::shared_ptr<const Snapshot> snapshot_;
  uint64_t snapshot_generation_ = 0;
  uint64_t snapshot_reads_ = 0;  // counts the snapshots this cache has held
  std::vector<Selected> selected_;  // a few groups, dropped whole when full
  std::unordered_map<std::string, Kept> credentials_;
  uint64_t credentials_generation_ = 0;
};

// One cache per loop of one runtime.
class ChoiceCache {
 public:
  ChoiceCache(std::shared_ptr<const AccountStore> store, const AsyncRuntime& runtime);
  // The cache of the loop the calling thread serves; null on any thread that serves no loop of
  // this runtime right now (a bridged step included).
  LoopChoiceCache* here();

 private:
  const AsyncRuntime* runtime_;
  std::vector<std::unique_ptr<LoopChoiceCache>> loops_;
};

// The account with its usable credential (`read_account_secret`): kept by `cache`, else read
// through the blocking bridge and kept. Without a cache, always read. Call on the cache's loop.
Result<std::shared_ptr<const AccountWithCredential>> serving_account(LoopChoiceCache* cache, AccountStore& store,
                                                                     const Account& account);

}  // namespace lanternwick
