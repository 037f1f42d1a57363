// The machines answer joins the store's machines, their last readings, device labels and the
// accounts of their groups, and lists the accounts living elsewhere in no machine's group.
#include "runtime/handlers/machines_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/programs/remote_command.h"
#include "core/remote/remote_usage.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

TEST(MachinesAnswer, JoinsReadingsLabelsAndAccounts) {
  TempDir dir;
  Snapshot s;
  s.machines = {Machine{.pool = "machine_peer", .name = "peer", .identity = "me@peer.example", .created_at = 2},
                Machine{.pool = "machine_peer", .name = "peer-again", .identity = "you@peer.example", .created_at = 3},
                Machine{.pool = "machine_quiet", .name = "quiet", .created_at = 4}};
  s.accounts = {Account{.id = "a1", .label = "Lent", .pool = "machine_peer"},
                Account{.id = "a2", .label = "Away", .pool = "default"},
                Account{.id = "a3", .label = "Quiet", .pool = "machine_quiet"}};
  s.elsewhere = {{"a1", 10}, {"a2", 11}};
  s.locations = {{"a1", "peer"}};
  MachineRead peer{.tried_at = 50, .as_of = 40, .reason = "unreachable", .failures = 3};
  peer.accounts = {AccountRead{.id = "a1", .used_percent = 12.5, .usage_status = "ok"}};
  peer.sessions = SessionsRead{{{"needs_you", 1}}, {SessionRead{"s", "needs_you", "stuck", {}, {}, "sid", {}}}, {}};
  peer.health = HealthRead{"degraded", {{"owner", "down"}}};
  dir.write(kRemoteUsageFile, write_remote_usage({{"peer", peer}}));

  const json::Value answer = machines_command(dir.path(), s);
  const auto& machines = member(answer, "machines")->items();
  ASSERT_EQ(machines.size(), 3u);
  const json::Value& first = machines[0];
  EXPECT_EQ(member(first, "device")->as_string(), "peer.example");
  const json::Value* read = member(first, "read");
  ASSERT_TRUE(read && read->is_object());
  // Three failures in a row: nothing stored is shown as a current problem.
  EXPECT_TRUE(member(*member(*read, "sessions"), "troubled")->items().empty());
  EXPECT_TRUE(member(*member(*read, "health"), "failing")->items().empty());
  const json::Value& lent = member(first, "accounts")->items().at(0);
  EXPECT_EQ(json::write_value(*member(lent, "there")),
            R"({"as_of":40,"enabled":null,"listed":true,"observed_at":null,"reason":"unreachable","tried_at":50,)"
            R"("usage_status":"ok","used_percent":12.5})");
  EXPECT_EQ(member(lent, "location")->as_string(), "peer");
  // The second machine of the same group lists the same accounts; their view is the first machine's.
  EXPECT_TRUE(member(machines[1], "read")->is_null());
  EXPECT_EQ(json::write_value(*member(member(machines[1], "accounts")->items().at(0), "there")),
            json::write_value(*member(lent, "there")));
  EXPECT_EQ(member(machines[2], "device")->as_string(), "unknown");
  EXPECT_TRUE(member(member(machines[2], "accounts")->items().at(0), "there")->is_null());

  const auto& unplaced = member(answer, "unplaced")->items();
  ASSERT_EQ(unplaced.size(), 1u);
  EXPECT_EQ(member(unplaced[0], "id")->as_string(), "a2");
  EXPECT_EQ(member(unplaced[0], "pool")->as_string(), "default");
}

// Each machine's tool place is where the known machines put it: a machine named only by a run sent
// there has that run's tool and data folder; one no record names, the standard place.
TEST(MachinesAnswer, ToolPlacesComeFromTheKnownMachines) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "remote-dispatch" / "r1");
  dir.write("remote-dispatch/r1/.session.json",
            R"({"launched_at":5,"dispatch":{"target":"peer","program":"/opt/lw","data_dir":"/d"}})");
  Snapshot s;
  s.machines = {Machine{.pool = "machine_peer", .name = "peer", .created_at = 1},
                Machine{.pool = "machine_new", .name = "new", .created_at = 2}};
  const json::Value answer = machines_command(dir.path(), s);
  const auto& machines = member(answer, "machines")->items();
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(json::write_value(*member(machines[0], "program")), R"("/opt/lw")");
  EXPECT_EQ(json::write_value(*member(machines[0], "data_dir")), R"("/d")");
  EXPECT_EQ(member(machines[1], "program")->as_string(), kDefaultRemoteProgram);
  EXPECT_TRUE(member(machines[1], "data_dir")->is_null());
}

// The live form merges each machine's answer; one failing machine, or a check that throws,
// spoils only its own entry, and a machine with no group account match gets "there" null.
TEST(MachinesAnswer, LiveMergesEachMachinesAnswer) {
  TempDir dir;
  Snapshot s;
  s.machines = {Machine{.pool = "machine_peer", .name = "peer", .created_at = 2},
                Machine{.pool = "machine_slow", .name = "slow", .created_at = 3},
                Machine{.pool = "machine_odd", .name = "odd", .created_at = 4}};
  s.accounts = {Account{.id = "a1", .label = "Lent", .provider = Provider::claude, .pool = "machine_peer"},
                Account{.id = "a2", .label = "Other", .provider = Provider::codex, .pool = "machine_peer"},
                Account{.id = "a3", .label = "Slow", .pool = "machine_slow"},
                Account{.id = "a4", .label = "Odd", .pool = "machine_odd"}};
  const MachineCheck check = [](const std::string& machine, const RemoteTool&) -> Result<json::Value> {
    if (machine == "slow") return Error{"ssh timed out."};
    if (machine == "odd") throw std::runtime_error("boom");
    return json::read_strict(R"({"accounts":[{"label":"Lent","provider":"claude","pool":"p","enabled":true,)"
                             R"("used_percent":7,"usage_status":"ok","id":"r1"},{"label":"Other","provider":"claude"}],)"
                             R"("groups":[]})")
        .value();
  };
  const json::Value answer = machines_live(dir.path(), s, check);
  const auto& machines = member(answer, "machines")->items();
  ASSERT_EQ(machines.size(), 3u);
  EXPECT_EQ(member(*member(machines[0], "live"), "accounts")->items().size(), 2u);
  EXPECT_EQ(json::write_value(*member(*member(machines[0], "live"), "groups")), "[]");
  EXPECT_EQ(json::write_value(*member(*member(machines[0], "live"), "reachable")), "true");
  const auto& peer_accounts = member(machines[0], "accounts")->items();
  EXPECT_EQ(json::write_value(*member(peer_accounts[0], "there")),
            R"({"enabled":true,"pool":"p","usage_status":"ok","used_percent":7})");
  EXPECT_EQ(json::write_value(*member(peer_accounts[1], "there")), "null");
  EXPECT_EQ(json::write_value(*member(machines[1], "live")), R"({"error":"ssh timed out.","reachable":false})");
  EXPECT_EQ(json::write_value(*member(machines[2], "live")), R"({"error":"ssh failed.","reachable":false})");
  // Members stay in ascending byte order with "live" among them.
  std::vector<std::string> keys;
  for (const auto& m : machines[1].members()) keys.push_back(m.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  Snapshot none;
  EXPECT_EQ(json::write_value(machines_live(dir.path(), none, check)), json::write_value(machines_command(dir.path(), none)));
}

}  // namespace
}  // namespace lanternwick
