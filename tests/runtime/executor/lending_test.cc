#include "runtime/executor/lending.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lanternwick
