#include "proxy/choice_cache.h"

#include "async/blocking.h"
#include "core/accounts/account_credentials.h"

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
  snapshot_ = std::move(*read);
  snapshot_generation_ = generation;
  return snapshot_;
}

uint64_t LoopChoiceCache::credential_generation() const { return store_->credentials().write_generation->load(); }

void LoopChoiceCache::drop_credentials_if_written() {
  const uint64_t generation = credential_generation();
  if (generation == credentials_generation_) return;
  credentials_.clear();
  credentials_generation_ = generation;
}

std::optional<Credential> LoopChoiceCache::credential(const Account& account, int64_t now) {
  drop_credentials_if_written();
  if (!account.enabled) return std::nullopt;
  auto it = credentials_.find(account.id);
  if (it == credentials_.end()) return std::nullopt;
  const Kept& kept = it->second;
  if (kept.provider != account.provider || kept.kind != account.kind) return std::nullopt;
  if (kept.credential.expires_at && now >= *kept.credential.expires_at) return std::nullopt;
  return kept.credential;
}

void LoopChoiceCache::keep(const Account& account, uint64_t generation, Credential credential) {
  drop_credentials_if_written();
  if (generation != credentials_generation_) return;  // written meanwhile: may be the old one
  credentials_.insert_or_assign(account.id, Kept{account.provider, account.kind, std::move(credential)});
}

ChoiceCache::ChoiceCache(std::shared_ptr<const AccountStore> store, const AsyncRuntime& runtime) : runtime_(&runtime) {
  for (size_t i = 0; i < runtime.worker_count(); ++i) loops_.push_back(std::make_unique<LoopChoiceCache>(store));
}

LoopChoiceCache* ChoiceCache::here() {
  auto loop = AsyncRuntime::serving_loop();
  if (!loop || loop->runtime != runtime_ || loop->index >= loops_.size()) return nullptr;
  return loops_[loop->index].get();
}

Result<Credential> account_credential(LoopChoiceCache* cache, AccountStore& store, const Account& account) {
  if (cache) {
    if (auto kept = cache->credential(account, store.clock().unix_now_secs())) return std::move(*kept);
  }
  const uint64_t generation = cache ? cache->credential_generation() : 0;
  auto read = run_blocking([&] { return read_account_secret(store, account); });
  if (read.ok() && cache) cache->keep(account, generation, *read);
  return read;
}

}  // namespace lanternwick
