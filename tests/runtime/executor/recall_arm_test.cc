// Calling a Claude account back from another machine: the refusals that come before anything is
// sent, in the order the machine, the tool there and the account's id there are checked; and the
// sign-in held here that a call back keeps for a second chance.
#include "runtime/executor/recall_arm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/kimi/kimi_transfer.h"
#include "core/programs/remote_command.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

class RecallArm : public StoreTest {
 protected:
  void SetUp() override {
    open();
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    ASSERT_TRUE(change([](Snapshot& s) { s.accounts = {account(1)}; }).ok());
  }
  // The refusal of a call back of account 1; no nested operation may run before it.
  std::string refusal(op::RecallAccount request) {
    NestedRun nested = [](Operation) -> Task<Result<json::Value>> {
      ADD_FAILURE() << "a nested operation ran";
      co_return Error{"no nested operation here"};
    };
    request.id = id(1);
    Result<json::Value> recalled =
        runtime_->block_on(recall_account_arm(request, store_, dir_.path(), nested, TaskContext{}));
    return recalled.ok() ? "answered " + json::write_value(*recalled) : recalled.message();
  }
  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(RecallArm, TheMachineAndItsToolAreCheckedBeforeTheLengthOfTheIdThere) {
  const std::string too_long(65, 'r');
  const std::string machine_message = refusal(op::RecallAccount{.from = "-peer", .remote_id = "r1"});
  ASSERT_NE(machine_message.find("Name the other machine as ssh knows it"), std::string::npos) << machine_message;
  const std::string tool_message =
      refusal(op::RecallAccount{.from = "peer", .remote_id = "r1", .program = "bin/lanternwick"});
  ASSERT_NE(tool_message, machine_message);

  struct Case {
    op::RecallAccount request;
    std::string refusal;
  };
  const Case cases[] = {
      {{.from = "-peer", .remote_id = too_long}, machine_message},
      {{.from = "peer", .remote_id = too_long, .program = "bin/lanternwick"}, tool_message},
      {{.from = "peer", .remote_id = too_long}, kimi_message::kNameRemoteId},
      {{.from = "-peer"}, kimi_message::kNameRemoteId},  // no id there is known at all
      {{.from = "peer", .remote_id = std::string(64, 'r')}, kimi_message::kUsedHere},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.request), c.refusal) << c.request.from.value_or("") << " "
                                             << c.request.remote_id.value_or("").size();
  }
}

// The in-memory storage that runs a step once, right after its first read.
class OnceChangedStorage : public SwitchableStorage {
 public:
  Result<Credential> read_secret(const std::string& item) const override {
    Result<Credential> read = SwitchableStorage::read_secret(item);
    if (after_first_read) std::exchange(after_first_read, nullptr)();
    return read;
  }
  mutable std::function<void()> after_first_read;
};

Credential claude(const std::string& name, const std::string& refresh) {
  Credential c;
  c.access_token = "sk-ant-oat01-" + name;
  c.refresh_token = "sk-ant-ort01-" + refresh;
  c.expires_at = 4102444800;
  return c;
}

// A sign-in not lent from here is kept for a second chance as it is stored just before the other
// machine is asked: when the sign-in changes after its first read, the changed one comes back
// here; when the second read fails, nothing is sent.
TEST(RecallArmSignIn, TheSignInHeldHereIsReadAgainJustBeforeTheCall) {
  TempDir bin;
  const std::filesystem::path asked = bin / "asked";
  // The other machine: no proof of itself, a surrender answered with the sign-in it holds.
  const std::filesystem::path ssh = bin.write(
      "ssh", "#!/bin/sh\necho \"$*\" >> '" + asked.string() + "'\ncase \"$*\" in\n"
             "*\"'prove'\"*) exit 1;;\n*\"'--undo'\"*) echo '{}';;\n"
             "*\"'surrender'\"*) echo '{\"credential\":{\"claudeAiOauth\":{\"accessToken\":\"sk-ant-oat01-there\","
             "\"refreshToken\":\"sk-ant-ort01-there\",\"expiresAt\":4102444800000}}}';;\n*) echo '{}';;\nesac\n");
  std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

  struct Case {
    const char* name;
    bool fail_second_read;
  };
  for (const Case c : {Case{"changed", false}, Case{"unreadable", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(asked);
    TempDir dir;
    auto vault = std::make_shared<OnceChangedStorage>();
    ManualClock clock(1'700'000'000);
    std::shared_ptr<AccountStore> store = *open_account_store(dir.path(), vault, clock);
    {
      auto guard = lock_store_writes(*store);
      ASSERT_TRUE(guard.ok());
      Snapshot s = clone_snapshot(guard->committed());
      s.accounts = {account(1)};
      s.accounts[0].enabled = false;
      s.elsewhere[id(1)] = 1'690'000'000;
      // Lent from here with a sign-in whose fingerprint is not the one held here.
      s.delegated_out[id(1)] = DelegatedOut{
          .remote_id = "ab12", .lease_hours = 24, .sender_key = std::string(43, 'A') + "=", .sent = "0123456789abcdef"};
      Status committed = commit_snapshot(*guard, std::move(s));
      ASSERT_TRUE(committed.ok()) << committed.message();
    }
    ASSERT_TRUE(vault->write_secret(id(1), claude("held", "held")).ok());
    OnceChangedStorage* raw = vault.get();
    vault->after_first_read = [raw, &c] {
      if (c.fail_second_read) {
        raw->fail_reads = true;
      } else {
        (void)raw->write_secret(id(1), claude("renewed-here", "held"));
      }
    };

    // The sign-in that came back does not answer; the one kept here does.
    int checks = 0;
    NestedRun nested = [&checks](Operation) -> Task<Result<json::Value>> {
      if (++checks == 1) co_return Error{"no answer"};
      co_return json::Value::object({});
    };
    RuntimeConfig config;
    config.worker_threads = 1;
    std::unique_ptr<AsyncRuntime> runtime = std::move(AsyncRuntime::start(config)).value();
    Result<json::Value> recalled = runtime->block_on(
        recall_account_arm(op::RecallAccount{.id = id(1), .from = "peer"}, store, dir.path(), nested, TaskContext{}));
    runtime.reset();

    const std::string sent = TempDir::read(asked);
    if (c.fail_second_read) {
      ASSERT_FALSE(recalled.ok());
      EXPECT_EQ(sent.find("surrender"), std::string::npos) << sent;
      EXPECT_TRUE((*read_store(*store))->elsewhere.contains(id(1)));
      continue;
    }
    ASSERT_TRUE(recalled.ok()) << recalled.message();
    EXPECT_EQ(recalled->find("kept")->as_string(), "here");
    Result<Credential> kept = vault->read_secret(id(1));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->access_token, "sk-ant-oat01-renewed-here");
  }
}

}  // namespace
}  // namespace lanternwick::testing
