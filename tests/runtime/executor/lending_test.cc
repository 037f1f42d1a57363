#include "runtime/executor/lending.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "async/async_runtime.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "runtime/operations/served_sender.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::id;

constexpr int64_t kNow = 1'800'000'000;
const std::string kBorrower = std::string(42, 'A') + "E=";
const std::string kStranger = std::string(42, 'B') + "E=";

// Three spare accounts of "default" with fresh readings, the least used first.
Snapshot spare_accounts() {
  Snapshot s;
  for (int n = 1; n <= 3; ++n) {
    Account a = testing::account(n);
    Usage usage;
    usage.windows = {UsageWindow{"five_hour", 10.0 * n, kNow + 3'600}};
    usage.observed_at = kNow;
    usage.source = "claude_oauth";
    a.usage = usage;
    a.usage_health = UsageHealth{"ok", kNow, kNow + 300};
    s.accounts.push_back(a);
  }
  return s;
}

LentTo loan_to(const std::string& borrower, int n) {
  return LentTo{.account = "lent-" + std::to_string(n), .provider = "claude", .borrower = borrower};
}

TEST(LendChecks, TheBorrowersListFirstThenTheLoanCountThenASpareAccount) {
  const Snapshot s = spare_accounts();
  const std::vector<CoverageRow> rows = {CoverageRow{.group = "default", .provider = Provider::claude, .room = 3, .accounts = 3}};
  BalancingSettings settings;
  settings.machine_feed.borrowers = {kBorrower};
  auto check = [&](const BalancingSettings& with, const std::string& key) {
    Result<std::string> chosen = check_lend_allowed(s, rows, with, {}, key, Provider::claude, std::nullopt, kNow);
    return chosen.ok() ? *chosen : chosen.message();
  };
  BalancingSettings loans = settings;
  for (int n = 0; n < 3; ++n) loans.machine_feed.lent_to.push_back(loan_to(kStranger, n));
  EXPECT_EQ(check(loans, kStranger), lend_message::kNotBorrower) << "even with loans on record";
  EXPECT_EQ(check(settings, kStranger), lend_message::kNotBorrower);

  loans = settings;
  for (int n = 0; n < 2; ++n) loans.machine_feed.lent_to.push_back(loan_to(kBorrower, n));
  loans.machine_feed.lent_to.push_back(loan_to(kStranger, 9));
  EXPECT_EQ(check(loans, kBorrower), id(1)) << "a third loan, the least used account";
  loans.machine_feed.lent_to.push_back(loan_to(kBorrower, 2));
  EXPECT_EQ(check(loans, kBorrower), lend_message::kMostLoans);

  BalancingSettings never = settings;
  never.machine_feed.never = {"default"};
  EXPECT_EQ(check(never, kBorrower), lend_message::kNoneToLend);
}

// A loan, served through the restricted entry, against a running service's state: the store's
// spare accounts and the borrowers list in "balancing.json".
class Loans : public testing::StoreTest {
 protected:
  Loans() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    open();
    service_ = std::make_shared<RuntimeState>(store_, dir_.path());
    context_.put(std::make_shared<ServedSender>(ServedSender{kBorrower, "default"}));
  }
  // Three spare accounts of "default" with sign-ins.
  void spare_accounts() {
    for (int n = 1; n <= 3; ++n) {
      SaveAccountRequest request;
      request.label = "spare " + std::to_string(n);
      request.pool = "default";
      request.credential = testing::sign_in("sk-ant-oat01-spare" + std::to_string(n), 4'102'444'800);
      request.credential.refresh_token = "sk-ant-ort01-spare" + std::to_string(n);
      ASSERT_TRUE(save_account(*store_, request).ok());
    }
  }
  // Their usage, read just now, with an hour to the next reading.
  void read_now() {
    const int64_t at = clock_.unix_now_secs();
    const Status read = change([&](Snapshot& s) {
      for (size_t n = 0; n < s.accounts.size(); ++n) {
        Usage usage;
        usage.used_percent = 10.0 * static_cast<double>(n + 1);
        usage.windows = {UsageWindow{"five_hour", usage.used_percent, at + 3'600}};
        usage.observed_at = at;
        usage.source = "claude_oauth";
        s.accounts[n].usage = usage;
        s.accounts[n].usage_health = UsageHealth{"ok", at, at + 3'600};
      }
    });
    ASSERT_TRUE(read.ok()) << read.message();
  }
  // The current sign-ins of the ordinary tools, as known at `at`: none of the spare accounts.
  void no_tool_signed_in_at(int64_t at) {
    auto cache = service_->current_accounts_cache().lock();
    cache->answer = json::Value::object({});
    cache->cached_at = at;
  }
  static Task<void> lend(std::promise<Result<json::Value>>* out, std::shared_ptr<AccountStore> store,
                         std::filesystem::path dir, std::shared_ptr<RuntimeState> service, op::LendAccount request,
                         TaskContext context) {
    out->set_value(co_await run_lend_account(std::move(store), std::move(dir), std::move(service), std::move(request),
                                             context));
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<RuntimeState> service_;
  TaskContext context_;
};

// A loan that waited for the step lock (the monitor's balancing held it) runs its lease from the
// moment it was asked for.
TEST_F(Loans, TheLeaseRunsFromTheRequestNotFromTheEndOfTheWaitForTheLock) {
  const int64_t asked = clock_.unix_now_secs();
  const int64_t made = asked + 120;
  spare_accounts();
  read_now();
  BalancingSettings settings;
  settings.machine_feed.borrowers = {kBorrower};
  dir_.write("balancing.json", balancing_settings_text(settings));

  std::optional<StepGuard> held = runtime_->block_on(service_->step_lock().acquire("balance"));
  std::promise<Result<json::Value>> answered;
  std::future<Result<json::Value>> answer = answered.get_future();
  const op::LendAccount request{.sender_key = kBorrower, .provider = Provider::claude, .lease_hours = 24};
  runtime_->spawn(lend(&answered, store_, dir_.path(), service_, request, context_));
  while (service_->step_lock().waiting() == 0) std::this_thread::yield();
  clock_.advance(std::chrono::seconds(made - asked));
  no_tool_signed_in_at(made);
  held.reset();

  const Result<json::Value> loan = answer.get();
  ASSERT_TRUE(loan.ok()) << loan.message();
  EXPECT_EQ(json::write_value(*loan->find("lease_until")), std::to_string(asked + 24 * 3'600));
  auto kept = load_balancing_settings(dir_.path());
  ASSERT_TRUE(kept.ok() && kept->machine_feed.lent_to.size() == 1u);
  EXPECT_EQ(kept->machine_feed.lent_to[0].at, asked);
}

// The least used spare account's sign-in ended: the loan takes the next one, never a dead seat.
TEST_F(Loans, AnAccountWhoseSignInEndedIsNotLent) {
  spare_accounts();
  read_now();
  BalancingSettings settings;
  settings.machine_feed.borrowers = {kBorrower};
  dir_.write("balancing.json", balancing_settings_text(settings));
  no_tool_signed_in_at(clock_.unix_now_secs());
  const Snapshot s = current();
  const std::string least_used = s.accounts[0].id;
  service_->seen_credentials()->mark_sign_in_ended(least_used, read_account_credential(*store_, least_used).value());

  std::promise<Result<json::Value>> answered;
  std::future<Result<json::Value>> answer = answered.get_future();
  const op::LendAccount request{.sender_key = kBorrower, .provider = Provider::claude, .lease_hours = 24};
  runtime_->spawn(lend(&answered, store_, dir_.path(), service_, request, context_));
  const Result<json::Value> loan = answer.get();
  ASSERT_TRUE(loan.ok()) << loan.message();
  EXPECT_EQ(json::write_value(*loan->find("id")), "\"" + s.accounts[1].id + "\"");
}

}  // namespace
}  // namespace lanternwick
