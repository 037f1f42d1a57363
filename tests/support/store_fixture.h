// A store in a fresh temporary data folder with the in-memory credential storage and a manual
// clock, and small builders of accounts and sign-ins for the store tests.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/accounts/store_accounts.h"
#include "core/store/account_store.h"
#include "core/credentials/credential_storage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

// A canonical id made from a small number, so tests read "id(3)".
inline std::string id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The outcome of any result without its value, so refusal tables hold one type.
template <class R>
Status status_of(const R& result) {
  return result.ok() ? Status{} : Status{result.error()};
}

// Leaves `table` as a holder that failed midway leaves it: marked as half changed.
template <class Table>
void leave_half_changed(Table& table) {
  try {
    auto held = table.lock();
    throw std::runtime_error("failed midway");
  } catch (const std::runtime_error&) {
  }
}

inline Account account(int n, std::string pool = "default", Provider provider = Provider::claude,
                       AccountKind kind = AccountKind::oauth) {
  Account a;
  a.id = id(n);
  a.label = "Account " + std::to_string(n);
  a.provider = provider;
  a.kind = kind;
  a.pool = std::move(pool);
  a.enabled = true;
  a.created_at = 1'600'000'000 + n;
  return a;
}

inline Credential sign_in(std::string token, std::optional<int64_t> expires_at = std::nullopt) {
  Credential c;
  c.access_token = std::move(token);
  c.expires_at = expires_at;
  return c;
}

inline Project group(std::string pool, std::string folder) {
  Project g;
  g.pool = pool;
  g.name = "Group " + pool;
  g.folders = {std::move(folder)};
  g.created_at = 1'600'000'000;
  return g;
}

// The in-memory storage with switches that make one kind of call fail.
class SwitchableStorage : public MemoryCredentialStorage {
 public:
  Result<Credential> read_secret(const std::string& item) const override {
    ++reads;
    if (fail_reads) return Error{"Stored credential is invalid"};
    return MemoryCredentialStorage::read_secret(item);
  }
  Status write_secret(const std::string& item, const Credential& credential) override {
    if (fail_writes) return Error{"Credential storage unavailable"};
    if (before_write) before_write();
    return MemoryCredentialStorage::write_secret(item, credential);
  }
  Status delete_secret(const std::string& item) override {
    if (fail_deletes) return Error{"Credential storage unavailable"};
    return MemoryCredentialStorage::delete_secret(item);
  }
  bool fail_reads = false, fail_writes = false, fail_deletes = false;
  mutable std::atomic<int> reads{0};  // every read, failed or not
  // Runs before each write: another writer that changes the store while a save writes a secret.
  std::function<void()> before_write;
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(1'700'000'000), vault_(std::make_shared<SwitchableStorage>()) {}

  void open() {
    store_.reset();
    auto opened = open_account_store(folder_.empty() ? dir_.path() : folder_, vault_, clock_);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = *opened;
  }

  // Commits `edit` applied to a copy of the committed snapshot.
  template <class F>
  Status change(F&& edit) {
    auto guard = lock_store_writes(*store_);
    if (!guard.ok()) return guard.error();
    Snapshot copy = clone_snapshot(guard->committed());
    edit(copy);
    return commit_snapshot(*guard, std::move(copy));
  }

  Snapshot current() { return *read_store(*store_).value(); }

  // Sets no disk floor for starts from this data folder, so that a test of something else passes
  // however little free disk this computer has.
  void without_disk_floor() {
    std::filesystem::permissions(dir_.write("disk.json", R"({"floor_gb":0})"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
  }

  // Saves an account with its sign-in through the one save of every sign-in.
  Result<Account> add(std::string label, std::string token, std::string pool = "default",
                      Provider provider = Provider::claude, AccountKind kind = AccountKind::oauth) {
    SaveAccountRequest request;
    request.label = std::move(label);
    request.provider = provider;
    request.kind = kind;
    request.pool = std::move(pool);
    request.credential = sign_in(std::move(token));
    return save_account(*store_, request);
  }

  TempDir dir_;
  // When set, `open` uses this folder instead of `dir_` (table tests give each case its own).
  std::filesystem::path folder_;
  ManualClock clock_;
  std::shared_ptr<SwitchableStorage> vault_;
  std::shared_ptr<AccountStore> store_;
};

}  // namespace lanternwick::testing
