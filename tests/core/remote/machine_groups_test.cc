// Machine names folded by what ssh says they reach, and accounts living elsewhere placed into
// their machines' groups; the probe is a table here, so no ssh runs.
#include "core/remote/machine_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/json/json_writer.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

std::string seat_line(const std::string& account, const std::string& machine, const std::string& extra = "") {
  return R"({"at":1,"event":"granted","account":")" + account + R"(","machine":")" + machine +
         R"(","pool":"p")" + extra + R"(,"ordered_by":"agent"})" + "\n";
}

class MachineGroupsTest : public StoreTest {
 protected:
  void SetUp() override { open(); }
  TargetResolver probe() {
    return [this](const std::string& m) -> std::optional<std::string> {
      probed_.push_back(m);
      auto it = identities_.find(m);
      if (it == identities_.end()) return std::nullopt;
      return it->second;
    };
  }
  std::string account(const std::string& label) { return add(label, "t-" + label).value().id; }

  std::map<std::string, std::string> identities_;
  std::vector<std::string> probed_;
};

TEST(MachineNames, LocationWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"Office Mac mini (desk)", "office-mac-mini"}, {"Studio, upstairs", "studio"}, {"  ", ""}, {"a\tb  c", "a-b-c"},
      {"B\u00dcRO Mac", "b\u00fcro-mac"}, {"LAB-\u212a", "lab-k"}};
  for (const auto& c : cases) EXPECT_EQ(location_words_name(c.first), c.second) << c.first;
}

TEST_F(MachineGroupsTest, NamesFoldByIdentity) {
  const std::vector<Machine> stored = {Machine{.pool = "machine_mini", .name = "Mini", .identity = "me@mini:22"}};
  dir_.write(kSeatJournalFile, seat_line("x", "MINI") + seat_line("y", "mini.lan") + seat_line("z", "far"));
  identities_ = {{"mini.lan", "me@mini:22"}, {"me@mini", "me@mini:22"}};
  const auto known = known_machines(dir_.path(), stored, probe());
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].names, (std::vector<std::string>{"Mini", "mini.lan"}));
  std::sort(probed_.begin(), probed_.end());
  EXPECT_EQ(probed_, (std::vector<std::string>{"far", "mini.lan"})) << "a name known in any case is not probed";

  const MachineDescription resolved = resolve_machine(dir_.path(), stored, "me@mini", probe());
  EXPECT_EQ(resolved.name, "me@mini");
  EXPECT_EQ(resolved.aliases, (std::vector<std::string>{"Mini", "mini.lan"}));
  const MachineDescription fresh = resolve_machine(dir_.path(), stored, "-oProxyCommand=x", probe());
  EXPECT_EQ(fresh.identity, std::nullopt);
  EXPECT_TRUE(fresh.aliases.empty());
}

TEST_F(MachineGroupsTest, AdoptionPlacesByGrantLocationAndWords) {
  ASSERT_TRUE(add_machine(*store_, account("office"), {"office-mac-mini", {}, std::nullopt}, 1).ok());
  ASSERT_TRUE(add_machine(*store_, account("desk"), {"studio", {}, std::nullopt}, 1).ok());
  const std::string words = account("words"), leased = account("leased"), lost = account("lost"),
                    unsafe = account("unsafe"), moved = account("moved");
  ASSERT_TRUE(change([&](Snapshot& s) {
                for (const auto& id : {words, leased, lost, unsafe, moved}) s.elsewhere[id] = 5;
                s.locations[words] = "Office Mac mini (desk)";
                s.locations[unsafe] = "studio";
              }).ok());
  dir_.write(kSeatJournalFile, seat_line(leased, "studio", R"(,"lease_hours":24)") +
                                   seat_line(unsafe, "-oProxyCommand=touch /tmp/pwn") + seat_line(moved, "peer"));

  auto preview = machine_groups(dir_.path(), *store_, false, 9, probe());
  ASSERT_TRUE(preview.ok()) << preview.message();
  EXPECT_EQ(json::write_value(*preview),
            R"({"applied":false,"failed":[],"placed":[)"
            R"({"account":")" + words + R"(","by":"location_words","label":"words","machine":"office-mac-mini"},)"
            R"({"account":")" + unsafe + R"(","by":"location","label":"unsafe","machine":"studio"},)"
            R"({"account":")" + moved + R"(","by":"move","label":"moved","machine":"peer"}],)"
            R"("unplaced":[{"account":")" + lost + R"(","label":"lost","location":null}]})");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kMachineGroupsFile));
  for (const auto& m : probed_) EXPECT_NE(m.front(), '-') << "an unsafe name is never probed";

  auto applied = machine_groups(dir_.path(), *store_, true, 10, probe());
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(applied->find("placed")->items().at(2).find("pool")->as_string(), "machine_peer");
  EXPECT_EQ(TempDir::read(dir_.path() / kMachineGroupsFile),
            R"({"failed":[],"placed":[{"account":")" + words + R"(","by":"location_words","machine":"office-mac-mini"},)"
            R"({"account":")" + unsafe + R"(","by":"location","machine":"studio"},)"
            R"({"account":")" + moved + R"(","by":"move","machine":"peer"}],"ran_at":10,"unplaced":[")" + lost + R"("]})");
  const Snapshot s = current();
  for (const Account& a : s.accounts) {
    if (a.id == words) {
      EXPECT_EQ(a.pool, "machine_office-mac-mini");
    }
    if (a.id == leased) {
      EXPECT_EQ(a.pool, "default");
    }
  }
}

TEST_F(MachineGroupsTest, PlacingHonoursTheLastMove) {
  const std::string id = account("a");
  dir_.write(kSeatJournalFile, seat_line(id, "mini"));
  identities_ = {{"mini", "me@mini:22"}, {"me@mini", "me@mini:22"}};
  const auto grant = last_grant_for_account(dir_.path(), id);
  ASSERT_TRUE(grant);
  EXPECT_EQ(place_account_on_machine(dir_.path(), *store_, id, "other", grant, 3, probe()).message(), kMovedElsewhere);
  EXPECT_EQ(current().accounts[0].pool, "default");
  auto by_identity = place_account_on_machine(dir_.path(), *store_, id, "me@mini", grant, 3, probe());
  ASSERT_TRUE(by_identity.ok()) << by_identity.message();
  auto by_name = place_account_on_machine(dir_.path(), *store_, id, "MINI", grant, 4, probe());
  ASSERT_TRUE(by_name.ok()) << by_name.message();
  EXPECT_EQ(by_name->pool, by_identity->pool);
}

// The boot's first adoption: due while an account living elsewhere sits outside the machine
// groups and no run was recorded; an applied run ends it.
TEST_F(MachineGroupsTest, FirstAdoptionIsDueUntilARunWasApplied) {
  const std::string away = account("away");
  EXPECT_FALSE(machine_groups_adoption_due(dir_.path(), current()));
  ASSERT_TRUE(change([&](Snapshot& s) { s.elsewhere[away] = 5; }).ok());
  EXPECT_TRUE(machine_groups_adoption_due(dir_.path(), current()));
  dir_.write(kSeatJournalFile, seat_line(away, "peer"));
  ASSERT_TRUE(machine_groups(dir_.path(), *store_, true, 9, probe()).ok());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / kMachineGroupsFile));
  EXPECT_FALSE(machine_groups_adoption_due(dir_.path(), current()));
  // Without the record, the account now in its machine's group keeps it from running again.
  std::filesystem::remove(dir_.path() / kMachineGroupsFile);
  EXPECT_FALSE(machine_groups_adoption_due(dir_.path(), current()));
}

}  // namespace
}  // namespace lanternwick::testing
