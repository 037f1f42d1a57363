// Another machine's figures taken into this computer's store: only for accounts of that machine's
// group, only when newer than what the store holds, each figure checked again as it is committed,
// and a file already handled left alone.
#include "core/remote/remote_figures.h"

#include <gtest/gtest.h>

#include "core/accounts/machine_registry.h"
#include "core/remote/remote_usage.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

class RemoteFiguresTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    peer_ = add("peer-work", "t-peer").value().id;
    second_ = add("peer-second", "t-second").value().id;
    here_ = add("here", "t-here").value().id;
    auto machine = add_machine(*store_, peer_, {"peer", {}, std::nullopt}, 1);
    ASSERT_TRUE(machine.ok()) << machine.message();
    pool_ = machine->pool;
    auto same = add_machine(*store_, second_, {"peer", {}, std::nullopt}, 1);
    ASSERT_TRUE(same.ok()) << same.message();
    ASSERT_EQ(same->pool, pool_);
  }
  void write_figures(std::vector<AccountRead> figures) {
    MachineRead read;
    read.tried_at = now();
    read.as_of = now();
    read.accounts = std::move(figures);
    dir_.write(kRemoteUsageFile, write_remote_usage({{"peer", read}}));
  }
  FiguresCount apply(const Snapshot& snapshot) { return apply_remote_figures(dir_.path(), *store_, snapshot, seen_); }
  const Account& stored(const std::string& id) {
    snapshot_ = current();
    for (const Account& a : snapshot_.accounts) {
      if (a.id == id) return a;
    }
    throw std::runtime_error("no account " + id);
  }
  int64_t now() const { return clock_.unix_now_secs(); }

  RemoteFiguresSeen seen_;
  std::string peer_, second_, here_, pool_;
  Snapshot snapshot_;
};

TEST_F(RemoteFiguresTest, TakesNewerFiguresOfTheMachinesGroupOnce) {
  const int64_t at = now() - 10;
  write_figures({
      AccountRead{.id = peer_, .used_percent = 12, .observed_at = at, .usage_status = "Failed",
                  .windows = {{"five_hour", 40, at + 100}, {"gone", 90, at - 1}}, .resets_at = at - 5},
      AccountRead{.id = here_, .used_percent = 5, .observed_at = at},           // not the machine's group
      AccountRead{.id = second_, .used_percent = 100.5, .observed_at = at},     // out of range
      AccountRead{.id = second_, .used_percent = 5},                            // no time
      AccountRead{.id = second_, .used_percent = 5, .observed_at = now() + 61}, // in the future
  });
  const FiguresCount first = apply(current());
  EXPECT_EQ(first.taken, 1u);
  EXPECT_EQ(first.refused, 1u);
  const Account& peer = stored(peer_);
  ASSERT_TRUE(peer.usage);
  EXPECT_EQ(peer.usage->windows, (std::vector<UsageWindow>{{"five_hour", 40, at + 100}}));
  EXPECT_EQ(peer.usage->used_percent, 40);
  EXPECT_EQ(peer.usage->resets_at, std::nullopt);
  EXPECT_EQ(peer.usage->source, "provider");
  ASSERT_TRUE(peer.usage_health);
  EXPECT_EQ(peer.usage_health->status, "ok");
  EXPECT_EQ(peer.usage_health->next_check_at, at + 600);
  EXPECT_FALSE(stored(here_).usage);
  EXPECT_FALSE(stored(second_).usage);

  // The same file again: nothing is read.
  const FiguresCount again = apply(current());
  EXPECT_EQ(again.taken + again.refused, 0u);
}

TEST_F(RemoteFiguresTest, AFigureNoNewerOrForAnAccountMovedAwayIsNotTaken) {
  const int64_t at = now() - 10;
  write_figures({AccountRead{.id = peer_, .used_percent = 30, .observed_at = at, .usage_status = "failed"}});
  const FiguresCount first = apply(current());
  ASSERT_EQ(first.taken, 1u) << first.refused;
  EXPECT_EQ(stored(peer_).usage_health->status, "failed");

  // As old as the stored reading: skipped before it counts. An account that the copy the pass
  // picked from still places in the machine's group, but the store no longer does: refused.
  write_figures({AccountRead{.id = peer_, .used_percent = 31, .observed_at = at},
                 AccountRead{.id = here_, .used_percent = 50, .observed_at = at + 1}});
  Snapshot picked_from = current();
  for (Account& a : picked_from.accounts) {
    if (a.id == here_) a.pool = pool_;
  }
  const FiguresCount moved = apply(picked_from);
  EXPECT_EQ(moved.taken, 0u);
  EXPECT_EQ(moved.refused, 1u);
  EXPECT_EQ(stored(peer_).usage->used_percent, 30);
  EXPECT_FALSE(stored(here_).usage);
}

TEST_F(RemoteFiguresTest, NoMachinesReadsNothing) {
  write_figures({AccountRead{.id = peer_, .used_percent = 30, .observed_at = now()}});
  Snapshot without = current();
  without.machines.clear();
  const FiguresCount count = apply(without);
  EXPECT_EQ(count.taken + count.refused, 0u);
  // The file was not taken as handled.
  EXPECT_EQ(apply(current()).taken, 1u);
}

}  // namespace
}  // namespace lanternwick::testing
