#include "core/accounts/seat_upkeep.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "core/rules/group_table.h"
#include "core/sessions/launch_folder.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

const std::string kKey = std::string(42, 'A') + "E=";

class SeatUpkeepTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([](Snapshot& s) { s.projects = {group("team", "/team")}; }).ok());
  }
  // A seat of "team" whose lease ends at `lease_until`, with a home and a sign-in.
  void seat(int n, int64_t lease_until, std::optional<int64_t> ended_at = std::nullopt, bool selected = false) {
    ASSERT_TRUE(change([&](Snapshot& s) {
                  s.accounts.push_back(account(n, "team"));
                  s.accounts.back().enabled = !ended_at;
                  s.delegated[id(n)] = Delegation{.sender_key = kKey, .pool = "team", .granted_at = 1,
                                                  .lease_until = lease_until, .ended_at = ended_at};
                  if (selected) s.routes["claude:team"] = id(n);
                }).ok());
    ASSERT_TRUE(vault_->write_secret(id(n), sign_in("sk-ant-oat01-" + std::to_string(n))).ok());
    make_home(id(n));
  }
  std::filesystem::path home(const std::string& account_id) { return dir_.path() / "homes" / account_id; }
  void make_home(const std::string& account_id) {
    std::filesystem::create_directories(home(account_id));
    std::ofstream(home(account_id) / ".claude.json") << "{}";
  }
  SeatUpkeepCounts upkeep(std::vector<std::string> to_end, std::vector<std::string> to_purge) {
    return purge_seat_delegations(*store_, dir_.path(), to_end, to_purge, [&](const std::filesystem::path& folder) {
      return check_launch_folder_free(folder, clock_).ok();
    });
  }
  int64_t now() const { return clock_.unix_now_secs(); }
};

TEST_F(SeatUpkeepTest, EndsOnlySeatsWhoseLeaseRanOutAndRemovesOnlyTheirHomes) {
  seat(1, now(), std::nullopt, true);  // runs out this very second
  seat(2, now() + 3'600);   // extended after the pass chose it: still serves
  seat(3, 100, now() - 10);  // ended before
  make_home(id(4));         // no longer delegated here
  const SeatUpkeepCounts counts = upkeep({id(1), id(2), id(3), id(4)}, {});
  EXPECT_EQ(counts.ended, 1u);
  const Snapshot s = current();
  EXPECT_EQ(s.delegated.at(id(1)).ended_at, now());
  EXPECT_FALSE(find_account(s, id(1))->enabled);
  EXPECT_FALSE(s.delegated.at(id(2)).ended_at);
  EXPECT_TRUE(find_account(s, id(2))->enabled);
  EXPECT_TRUE(s.routes.empty()) << "no group selects an ended seat";
  EXPECT_FALSE(std::filesystem::exists(home(id(1))));
  EXPECT_TRUE(std::filesystem::exists(home(id(2)))) << "a seat that may still serve keeps its home";
  EXPECT_FALSE(std::filesystem::exists(home(id(3))));
  EXPECT_FALSE(std::filesystem::exists(home(id(4))));
  EXPECT_EQ(s.events.back().detail, "ended");
}

TEST_F(SeatUpkeepTest, ASeatTheStoreCannotBeLockedForLosesItsHomeAndStaysForTheNextPass) {
  seat(1, now());
  // A write that ended by an exception leaves the store's writer refusing every later lock.
  try {
    auto guard = lock_store_writes(*store_);
    throw std::runtime_error("write broke off");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(lock_store_writes(*store_).ok());
  EXPECT_EQ(upkeep({id(1)}, {}).ended, 0u);
  EXPECT_FALSE(std::filesystem::exists(home(id(1))));
  EXPECT_FALSE(current().delegated.at(id(1)).ended_at);
}

TEST_F(SeatUpkeepTest, AnEndedSeatKeepsAHomeInWhichASessionStarts) {
  seat(1, now());
  Result<LaunchReservation> starting = reserve_launch(home(id(1)), clock_);
  ASSERT_TRUE(starting.ok());
  // The marker was written at this clock's time.
  std::filesystem::last_write_time(starting->marker(), std::filesystem::file_time_type::clock::from_sys(
                                                           std::chrono::system_clock::from_time_t(now())));
  EXPECT_EQ(upkeep({id(1)}, {}).ended, 1u);
  EXPECT_TRUE(std::filesystem::exists(home(id(1)) / ".claude.json"));
}

TEST_F(SeatUpkeepTest, SignInsGoThirtyDaysAfterTheEndAndAFailedDeletionIsTriedAgain) {
  const int64_t ended = now() - kSeatPurgeAfter + 1;
  seat(1, 100, ended);
  EXPECT_EQ(upkeep({}, {id(1)}).purged, 0u) << "2,591,999 seconds after the end";
  clock_.set_unix_secs(ended + kSeatPurgeAfter);
  vault_->fail_deletes = true;
  EXPECT_EQ(upkeep({}, {id(1)}).purged, 0u);
  EXPECT_FALSE(current().delegated.at(id(1)).purged_at);
  vault_->fail_deletes = false;
  EXPECT_EQ(upkeep({}, {id(1)}).purged, 1u);
  const Snapshot s = current();
  EXPECT_EQ(s.delegated.at(id(1)).purged_at, now());
  EXPECT_TRUE(find_account(s, id(1))) << "the record stays";
  EXPECT_FALSE(vault_->read_secret(id(1)).ok());
  EXPECT_EQ(upkeep({}, {id(1)}).purged, 0u) << "purged once";
}

}  // namespace
}  // namespace lanternwick::testing
