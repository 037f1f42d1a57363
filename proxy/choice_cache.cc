#include "proxy/choice_cache.h"

#include <algorithm>

#include "async/blocking.h"
#include "core/accounts/account_credentials.h"
#include "proxy/account_choice.h"

namespace lanternwick {

std::shared_ptr<const Snapshot> LoopChoiceCache::snapshot() {
  const uint64_t generation = store_->published_generation();
  if (snapshot_ && generation == snapshot_generation_) return snapshot_;
  // Taken after the generation: a publish in between is read now and once more next time.
  auto read = read_store(*store_);
  if (!read.ok()) {
    snapshot_.reset();
    return nullptr;
  }
  // Owned again by this loop alone: its requests copy a pointer whose count only this loop
  // writes, not the count that every loop holding the same snapshot shares.
  auto owner = std::make_shared<std::shared_ptr<const Snapshot>>(std::move(*read));
  snapshot_ = std::shared_ptr<const Snapshot>(owner, owner->get());
  snapshot_generation_ = generation;
  ++snapshot_reads_;
  return snapshot_;
}

const Account* LoopChoiceCache::selected_record(Provider provider, const std::string& group) {
  if (!snapshot_) return nullptr;
  constexpr size_t kSelectedKept = 64;
  auto it = std::find_if(selected_.begin(), selected_.end(),
                         [&](const Selected& s) { return s.provider == provider && s.group == group; });
  if (it == selected_.end()) {
    if (selected_.size() == kSelectedKept) selected_.clear();
    it = selected_.insert(selected_.end(), Selected{provider, group, nullptr, 0});
  } else if (it->snapshot_read == snapshot_reads_) {
    return it->record;
  }
  it->record = selected_serving_record(*snapshot_, provider, group);
  it->snapshot_read = snapshot_reads_;
  return it->record;
}

uint64_t LoopChoiceCache::credential_generation() const { return store_->credentials().write_generation->load(); }

void LoopChoiceCache::drop_credentials_if_written() {
  const uint64_t generation = credential_generation();
  if (generation == credentials_generation_) return;
  credentials_.clear();
  credentials_generation_ = generation;
}

std::shared_ptr<const AccountWithCredential> LoopChoiceCache::serving(const Account& account, int64_t now) {
  drop_credentials_if_written();
  if (!account.enabled) return nullptr;
  auto it = credentials_.find(account.id);
  if (it == credentials_.end()) return nullptr;
  Kept& kept = it->second;
  if (kept.provider != account.provider || kept.kind != account.kind) return nullptr;
  const Credential& credential = kept.serving->credential;
  if (credential.expires_at && now >= *credential.expires_at) return nullptr;
  if (kept.record != &account || kept.snapshot_read != snapshot_reads_) {
    kept.serving = std::make_shared<const AccountWithCredential>(AccountWithCredential{account, credential});
    kept.record = &account;
    kept.snapshot_read = snapshot_reads_;
  }
  return kept.serving;
}

void LoopChoiceCache::keep(const Account& account, uint64_t generation,
                           std::shared_ptr<const AccountWithCredential> serving) {
  drop_credentials_if_written();
  if (generation != credentials_generation_) return;  // written meanwhile: may be the old one
  // No record yet: the record `serving` holds may be of an older snapshot than the cache's.
  credentials_.insert_or_assign(account.id, Kept{account.provider, account.kind, std::move(serving), nullptr, 0});
}

ChoiceCache::ChoiceCache(std::shared_ptr<const AccountStore> store, const AsyncRuntime& runtime) : runtime_(&runtime) {
  for (size_t i = 0; i < runtime.worker_count(); ++i) loops_.push_back(std::make_unique<LoopChoiceCache>(store));
}

LoopChoiceCache* ChoiceCache::here() {
  auto loop = AsyncRuntime::serving_loop();
  if (!loop || loop->runtime != runtime_ || loop->index >= loops_.size()) return nullptr;
  return loops_[loop->index].get();
}

Result<std::shared_ptr<const AccountWithCredential>> serving_account(LoopChoiceCache* cache, AccountStore& store,
                                                                     const Account& account) {
  if (cache) {
    if (auto kept = cache->serving(account, store.clock().unix_now_secs())) return kept;
  }
  const uint64_t generation = cache ? cache->credential_generation() : 0;
  auto read = run_blocking([&] { return read_account_secret(store, account); });
  if (!read.ok()) return read.error();
  auto serving = std::make_shared<const AccountWithCredential>(AccountWithCredential{account, std::move(*read)});
  if (cache) cache->keep(account, generation, serving);
  return serving;
}

}  // namespace lanternwick
