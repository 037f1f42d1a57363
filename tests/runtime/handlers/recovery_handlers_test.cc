// The account a stopped session's hook is registered on: the account the running service tied the
// session to, else the group's selected Claude account, else its first usable subscription.
#include "runtime/handlers/recovery_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

class RecoveryHookAccount : public StoreTest {
 protected:
  void SetUp() override { open(); }
  // The account the stop of `session` in `folder` was registered on, as "recovery.json" keeps it.
  bool registered_on(const std::string& session, const std::string& folder, const std::string& account_id) {
    return registered_on(std::make_shared<RuntimeState>(store_, dir_.path()), session, folder, account_id);
  }
  bool registered_on(const std::shared_ptr<RuntimeState>& runtime, const std::string& session,
                     const std::string& folder, const std::string& account_id) {
    const ExternalSignInServices native;  // not asked: the folder belongs to a group
    auto answer = recovery_hook_answer(runtime.get(), *store_, native, dir_.path(), session, folder, false,
                                       store_->clock().unix_now_secs());
    EXPECT_TRUE(answer.ok()) << answer.message();
    const std::string records = TempDir::read(dir_ / "recovery.json");
    return records.find(R"("session":")" + session + R"(","account":")" + account_id + "\"") != std::string::npos;
  }
  TempDir work_;
};

TEST_F(RecoveryHookAccount, TheGroupsSelectedClaudeAccountElseItsFirstEnabledSubscription) {
  const std::string folder = std::filesystem::canonical(work_.path()).string();
  ASSERT_TRUE(change([&](Snapshot& s) {
                Account key = account(1, "g", Provider::claude, AccountKind::api_key);
                Account off = account(2, "g");
                off.enabled = false;
                s.accounts = {key, off, account(3, "g", Provider::codex), account(4, "g"), account(5, "g")};
                s.projects = {group("g", folder)};
                s.routes["claude:g"] = id(5);
              }).ok());
  EXPECT_TRUE(registered_on("S1", folder, id(5)));
  // The selected account is removed, its selection with it: the first enabled Claude
  // subscription of the group serves.
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts.pop_back();
                s.routes.erase("claude:g");
              }).ok());
  EXPECT_TRUE(registered_on("S2", folder, id(4)));
}

// A session map that a holder left half changed is not trusted: the hook falls back to the group.
TEST_F(RecoveryHookAccount, TheSessionsAccountUnlessItsMapWasLeftHalfChanged) {
  const std::string folder = std::filesystem::canonical(work_.path()).string();
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1, "g"), account(2, "g")};
                s.projects = {group("g", folder)};
                s.routes["claude:g"] = id(2);
              }).ok());
  auto runtime = std::make_shared<RuntimeState>(store_, dir_.path());
  runtime->limit_evidence().sessions.with([&](BindingMap& m) {
    m["S1"] = Binding{{id(1)}, 100};
    m["S2"] = Binding{{id(1)}, 100};
  });
  EXPECT_TRUE(registered_on(runtime, "S1", folder, id(1)));
  try {
    runtime->limit_evidence().sessions.with([](BindingMap&) -> int { throw std::runtime_error("left half changed"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(registered_on(runtime, "S2", folder, id(2)));
}

}  // namespace
}  // namespace lanternwick::testing
