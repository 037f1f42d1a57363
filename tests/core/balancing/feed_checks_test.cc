// The room state the feed judges an account by, over hand-built store copies.
#include "core/balancing/feed_checks.h"

#include <gtest/gtest.h>

#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;

// A subscription account with a fresh reading at `used` percent in both windows, which reset
// within the default look-ahead of 30 minutes.
Account seat(int n, double used) {
  Account a = testing::account(n, "team");
  Usage usage;
  usage.windows = {UsageWindow{"five_hour", used, kNow + 600}, UsageWindow{"seven_day", used, kNow + 900}};
  usage.used_percent = used;
  usage.observed_at = kNow;
  usage.source = "claude_oauth";
  a.usage = usage;
  a.usage_health = UsageHealth{"ok", kNow, kNow + 300};
  return a;
}

// The group's policy switches at 90 percent with 10 of hysteresis: room ends at 80 percent, but an
// account is only back (and not spent) when a window holds it at the switching point itself.
TEST(FeedRoomState, BackOnlyFromTheSwitchingThreshold) {
  Snapshot snapshot;
  snapshot.projects = {testing::group("team", "/work/team")};
  const BalancingSettings settings;
  const FeedContext context = bare_feed_context(snapshot, settings, kNow);
  struct Case {
    double used;
    RoomState::Kind kind;
  };
  const Case cases[] = {{50, RoomState::Kind::room}, {85, RoomState::Kind::spent}, {95, RoomState::Kind::back}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    const RoomState state = room_state(context, seat(1, c.used), "team");
    EXPECT_EQ(state.kind, c.kind);
    if (c.kind == RoomState::Kind::back) EXPECT_EQ(state.back_at, kNow + 900);
  }
}

// A loan of the feed whose share is still in place ends through the store when either group is
// switched off, the lending one too; only a share that is really gone is merely forgotten.
TEST(FeedLoanCheck, ASwitchedOffGroupTakesTheShareBack) {
  Snapshot snapshot;
  snapshot.projects = {testing::group("team", "/work/team"), testing::group("b", "/work/b")};
  snapshot.accounts = {testing::account(1, "team")};
  snapshot.projects[1].shared_accounts = {testing::id(1)};
  BalancingSettings settings;
  settings.fed = {Fed{"team", 1}, Fed{"b", 2}};
  const Lend loan{testing::id(1), Provider::claude, "team", "b", 1, true};
  EXPECT_FALSE(check_feed_loan(snapshot, settings, {}, loan));
  for (Project& group : snapshot.projects) {
    group.off = true;
    const std::optional<LoanRefusal> refusal = check_feed_loan(snapshot, settings, {}, loan);
    ASSERT_TRUE(refusal) << group.pool;
    EXPECT_EQ(refusal->word, "group_off") << group.pool;
    EXPECT_TRUE(refusal->edit) << group.pool;
    group.off = false;
  }
  snapshot.projects[1].shared_accounts.clear();
  EXPECT_EQ(check_feed_loan(snapshot, settings, {}, loan)->word, "share_gone");
}

}  // namespace
}  // namespace lanternwick
