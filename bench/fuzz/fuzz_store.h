// The account store of the targets whose readers reach the credential storage (the settings
// signing key, the inbox link, the Anthropic keys): one store per process, opened once in its own
// scratch folder on secrets kept in memory, which every input starts without, so the items one
// input wrote neither leak into the next nor pile up.
// Thread-safety: one fuzzing thread; the store's own calls may read the storage from others.
#pragma once

#include <memory>
#include <string>

#include "bench/fuzz/fuzz_support.h"
#include "core/credentials/credential_storage.h"
#include "core/store/account_store.h"

namespace lanternwick::fuzz {

// The process-memory storage, emptied on `clear`.
class ScratchCredentials : public CredentialStorage {
 public:
  Result<Credential> read_secret(const std::string& item) const override { return current_->read_secret(item); }
  Status write_secret(const std::string& item, const Credential& credential) override {
    return current_->write_secret(item, credential);
  }
  Status delete_secret(const std::string& item) override { return current_->delete_secret(item); }
  void clear() { current_ = std::make_unique<MemoryCredentialStorage>(); }

 private:
  std::unique_ptr<MemoryCredentialStorage> current_ = std::make_unique<MemoryCredentialStorage>();
};

struct ScratchStore {
  std::shared_ptr<ScratchCredentials> credentials;
  std::shared_ptr<AccountStore> store;
};

// The store with no secrets in it.
inline AccountStore& empty_store() {
  static const ScratchStore opened = [] {
    ScratchStore made;
    made.credentials = std::make_shared<ScratchCredentials>();
    const std::filesystem::path folder = scratch() / "credential-store";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    auto store = open_account_store(folder, made.credentials);
    if (!store.ok()) fail("no account store", store.message());
    made.store = std::move(*store);
    return made;
  }();
  opened.credentials->clear();
  return *opened.store;
}

}  // namespace lanternwick::fuzz
