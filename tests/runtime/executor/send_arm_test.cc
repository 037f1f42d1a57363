// The ordinary Claude Code signed in to the account being sent: the arm hands it to the account
// that may take its place before the send, through the nested operations it runs (a stand-in
// here that answers them and keeps what it was asked).
#include "runtime/executor/send_arm.h"

#include <gtest/gtest.h>

#include "runtime/handlers/account_send.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

constexpr int64_t kNow = 1'700'000'000;

Usage reading(double used, int64_t resets_at) {
  Usage u;
  u.windows = {UsageWindow{"five_hour", used, resets_at}};
  u.used_percent = used;
  u.observed_at = kNow;
  u.source = "claude_oauth";
  return u;
}

class SendArm : public StoreTest {
 protected:
  void SetUp() override {
    clock_.set_unix_secs(kNow);
    open();
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
  }
  // Sends account 1, which the ordinary Claude Code is signed in to, to a machine name ssh cannot
  // take, so nothing leaves: the answer, and the ids the nested activations were asked for.
  std::string send_the_cli_account(std::vector<std::string>& activated) {
    *store_->in_cli().lock() = std::set<std::string>{id(1)};
    NestedRun nested = [&activated](Operation operation) -> Task<Result<json::Value>> {
      if (const auto* activate = operation.get<op::ActivateNative>()) activated.push_back(activate->id);
      co_return json::Value::object({});
    };
    op::SendAccount request;
    request.id = id(1);
    request.to = "-peer";
    Result<json::Value> sent =
        runtime_->block_on(send_account_arm(request, store_, dir_.path(), nullptr, nested, TaskContext{}));
    return sent.ok() ? json::write_value(*sent) : sent.message();
  }
  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(SendArm, ClaudeCodeGoesToTheFreeAccountWithRoomNotTheFirstInStoreOrder) {
  const ExternalIdentity someone{"acct", std::nullopt, "a@example.com"};
  Status stored = change([&](Snapshot& s) {
                s.projects = {group("team", "/team")};
                s.accounts = {account(1), account(2, "team"), account(3), account(4), account(5)};
                for (Account& a : s.accounts) a.external_identity = someone;
                s.accounts[2].usage = reading(100, kNow + 3600);  // at its limit for an hour
                s.accounts[3].external_identity.reset();           // no provider identity
                s.accounts[4].usage = reading(30, kNow + 3600);
              });
  ASSERT_TRUE(stored.ok()) << stored.message();
  std::vector<std::string> activated;
  const std::string refusal = send_the_cli_account(activated);
  EXPECT_EQ(activated, std::vector<std::string>{id(5)});
  EXPECT_NE(refusal.find("Name the other machine as ssh knows it"), std::string::npos) << refusal;
  EXPECT_FALSE(store_->in_cli().lock()->value().contains(id(1))) << "Claude Code no longer counts it";

  // With no account that may take over, nothing is activated and nothing is sent.
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.resize(4); }).ok());
  activated.clear();
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts[2].enabled = false; }).ok());
  EXPECT_EQ(send_the_cli_account(activated), send_message::kNoClaudeReplacement);
  EXPECT_TRUE(activated.empty());
}

// The "granted" record needs the account's id on the other machine: without it the send's answer
// passes on and the journal stays as it was.
TEST_F(SendArm, AGrantIsRecordedOnlyWithTheOtherMachinesAccountId) {
  Seat seat;
  seat.at = kNow;
  seat.event = "granted";
  seat.account = id(1);
  seat.machine = "peer";
  seat.pool = "default";
  seat.ordered_by = "agent";
  const Seat unnamed = record_granted_seat(dir_.path(), json::Value::object({{"sent", json::Value::string("fp")}}), seat);
  EXPECT_FALSE(unnamed.remote_account.has_value());
  EXPECT_TRUE(read_seats(dir_.path(), 10).empty());

  const Seat named = record_granted_seat(
      dir_.path(),
      json::Value::object({{"remote_id", json::Value::string("r-1")}, {"sent", json::Value::string("fp")}}), seat);
  EXPECT_EQ(named.remote_account, "r-1");
  const std::vector<Seat> journal = read_seats(dir_.path(), 10);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0], named);
  EXPECT_EQ(journal[0].sent, "fp");
}

}  // namespace
}  // namespace lanternwick::testing
